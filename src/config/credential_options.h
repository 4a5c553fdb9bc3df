// The credential options: -c, --credential-file and KOBU_CREDENTIAL, each
// giving "user:password", kept as the Base64 text a browser sends after
// "Basic ". The option table's rows call these.
#pragma once

#include "config/option_row.h"

int set_credential(option_context &ctx, const option_row &row, char *arg);
int set_credential_file(option_context &ctx, const option_row &row, char *arg);
// --metrics-credential: the same file checks, for <base>/metrics alone.
int set_metrics_credential_file(option_context &ctx, const option_row &row, char *arg);
void show_credential(const start_settings &settings);
