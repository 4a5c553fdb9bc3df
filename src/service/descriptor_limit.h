// The process's descriptor limit: raised at start-up so that many
// connections fit, and put back in each child as it was given to kobu.
#pragma once

// The soft descriptor limit is raised to the hard one at start-up, up to
// this many: systemd and login sessions start services with a soft limit of
// 1,024, which about a thousand idle connections fill. The library sizes
// per-descriptor tables by the limit at context creation, so a hard limit
// in the millions is not taken whole; 65,536 covers every header table,
// thousands of sessions and their children.
constexpr unsigned long descriptor_limit_target = 65536;

// Raises the soft descriptor limit (before the context is created) and logs
// the figure at the info level. A limit already higher is kept.
void descriptor_limit_raise();

// In a child between fork and exec: puts back the soft limit kobu was
// started with, as programs that use select() expect. Async-signal-safe.
void descriptor_limit_restore();
