// Comparison of secrets (the credential) that does not leak where they differ.
#pragma once

#include <cstddef>

// True when the presented bytes a[0..alen) equal the secret b[0..blen).
// The running time depends only on alen, the length of what the peer sent,
// never on the secret's bytes or on where the two first differ.
bool secure_equals(const char *a, size_t alen, const char *b, size_t blen) noexcept;
