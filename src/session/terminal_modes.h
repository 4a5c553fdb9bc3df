// What a terminal that has drawn a session's output is set to: the modes a
// full-screen program turns on (alternate screen, cursor keys, mouse, ...),
// followed from the output itself, so that a fresh terminal can be brought to
// the same state when the bytes that set them are no longer in the history.
// The parser keeps a fixed amount of state however hostile the output.
#pragma once
#include <cstddef>
#include <string>
struct terminal_modes;
terminal_modes *modes_new();
void modes_free(terminal_modes *modes);
// Follows the output; true when, after the last byte, no escape sequence and no UTF-8
// character is open (a clean place to cut the history).
bool modes_feed(terminal_modes *modes, const char *data, size_t len);
// Appends to out what brings a terminal into the tracked state from scratch: a full reset
// (ESC c) first, then alternate screen, cursor keys (DECCKM), keypad (DECKPAM/DECKPNM),
// bracketed paste, mouse tracking and encoding modes, cursor visibility, origin mode,
// autowrap, the scroll region, the window title (OSC 2), and last the pen (SGR colours
// and attributes) that the next text is drawn with.
// Focus reporting (mode 1004) is restored too, as it changes what the terminal sends.
void modes_restore(const terminal_modes *modes, std::string *out);
