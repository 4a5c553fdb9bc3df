// Client messages without the connection: putting the pieces of one message
// together, and reading the JSON of the sizing and first messages. The
// session handler drives these; the fuzz targets call them directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/json_ptr.h"

// A client message that grows beyond this is refused: reassembly would
// otherwise let one client take all of the server's memory. Only the small
// JSON and control messages are reassembled (INPUT goes to the terminal as
// it arrives); the largest is a first message carrying the token of the
// longest credential a command line can pass (an argument is at most
// 128 KiB, about 171 KiB in base64), which fits with room to spare.
constexpr size_t max_message_size = 256 * 1024;

enum class append_result { ok, too_large, no_memory };

// Appends n bytes to the message in *buffer (*len bytes used, *size
// allocated; all three zero for a new message). The buffer grows with the
// bytes that arrived, never with a length only announced. On too_large or
// no_memory nothing changes, and the caller still owns *buffer.
append_result message_append(char **buffer, size_t *len, size_t *size, const char *in, size_t n);


// The largest number of columns or rows a terminal is given; larger sizes
// are clamped to it. No screen is that wide, and the line discipline and
// programs that size buffers by the window stay far from their limits.
constexpr int max_terminal_size = 4096;

// Parses length bytes of JSON and stores "columns" and "rows" where present:
// clamped to max_terminal_size, and 0 (not a usable size) for a value below 1
// or not a number. Returns the parsed object (null when the text is not one
// complete JSON value).
json_ptr parse_window_size(const char *json, size_t length, uint16_t *columns, uint16_t *rows);

// The "AuthToken" member of a first message: *present tells whether it is
// there at all; the text is null when it is absent or not a string's text.
const char *init_token(json_object *obj, bool *present);
