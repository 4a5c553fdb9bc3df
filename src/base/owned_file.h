// How kobu opens the files it writes (the audit log, the recordings'
// directory): never through a symbolic link, and only what belongs to the
// user kobu runs as. Someone who can write the directory of such a file must
// not be able to point kobu at another file, nor hand it one of their own.
#pragma once

#include <sys/types.h>

// Opens path for appending, creating it with mode when it is missing. It
// must be a regular file with no other name, or a FIFO, owned by the
// effective user. A FIFO is opened without blocking and stays non-blocking,
// so a reader that is missing or stops never holds kobu. The descriptor, or
// a negated errno: -ELOOP (a symbolic link), -EPERM (another owner),
// -EMLINK (a hard link), -ENODEV (another kind of file), -ENXIO (a FIFO
// that nobody reads), or what open said.
int owned_file_append(const char *path, mode_t mode);

// Opens the directory path, which must not be a symbolic link, must be
// owned by the effective user and writable and searchable by it (a
// read-only mount counts as not writable). The descriptor, or a negated
// errno as above (-ENOTDIR for another kind of file, -EROFS, -EACCES).
int owned_dir_open(const char *path);

// The checks of owned_dir_open that do not depend on who kobu runs as, for
// a look before the privileges are dropped. 0, or a negated errno.
int owned_dir_check(const char *path);

// The reason for an error of the two above, in words that name kobu's own
// refusals (the system's text for the rest).
const char *owned_file_error(int err);
