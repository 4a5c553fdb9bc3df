// One memory budget for the output histories of every session, attached or
// detached, so that kobu's own memory stays bounded however many sessions
// print and wait: the histories together hold at most the budget, besides
// the last 64 KiB that every session may always keep (its last screenful).
//
// A ring grows only within the budget. When it would pass it, the detached
// sessions give memory back first, oldest first, each cut to its last
// 64 KiB (a page that resumes it later gets the screen again from there);
// a detached session takes only from those detached before it, and an
// attached session's history is never cut: past the budget it just stops
// growing, and its oldest bytes go sooner. Reaching the budget is logged
// once; every cut is announced (audit log and metrics).
#pragma once

#include <cstddef>
#include <cstdint>

struct term_session;

// What every session may keep whatever the budget: a screenful or two of a
// busy program. A ring size (the rings double from 4 KiB).
constexpr size_t history_floor_bytes = 64 * 1024;

// The budget in bytes (at least history_floor_bytes); set at start-up.
void history_budget_set(uint64_t bytes);
uint64_t history_budget();

// Books len bytes of output into session's history, growing its ring only
// within the budget (after cutting older detached histories if that makes
// the room).
void history_budget_append(term_session *session, const char *data, size_t len);

// The session's history is about to be freed: its memory leaves the count.
void history_budget_release(const term_session *session);

// Bytes held by every history now, and given back by cuts so far.
uint64_t history_budget_held();
uint64_t history_budget_trimmed();
