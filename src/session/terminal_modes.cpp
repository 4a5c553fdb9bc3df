#include "session/terminal_modes.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace {

// Parameters past this many are dropped, values are held at the cap: a
// sequence of any length costs the same few bytes.
constexpr size_t max_params = 32;
constexpr uint32_t max_param_value = 65535;
// A longer window title keeps its first characters that fit.
constexpr size_t max_title = 512;

enum class parse_state : uint8_t {
  ground,
  escape,               // after ESC
  escape_intermediate,  // ESC and one or more of 0x20-0x2F (charset choices and the like)
  csi,                  // control sequence: private marker, parameters, intermediates
  csi_ignore,           // a control sequence that means nothing here, read up to its end
  osc,                  // operating system command, up to BEL or ST
  string,               // DCS, SOS, PM or APC, up to ST
};

// The state a terminal starts in after a full reset.
struct mode_set {
  bool cursor_keys = false;  // DECCKM
  bool keypad = false;       // application keypad
  bool origin = false;
  bool autowrap = true;
  bool cursor_visible = true;
  bool alt_screen = false;
  bool focus = false;
  bool bracketed_paste = false;
  uint16_t mouse_tracking = 0;  // 0, 9, 1000, 1002 or 1003
  uint16_t mouse_encoding = 0;  // 0, 1005, 1006, 1015 or 1016
  uint32_t scroll_top = 0;      // 0: the whole screen
  uint32_t scroll_bottom = 0;
  size_t title_len = 0;
  char title[max_title];
};

}  // namespace

struct terminal_modes {
  mode_set modes;
  parse_state state = parse_state::ground;
  // The UTF-8 character being read: bytes still to come, the range of the
  // next one, and the bytes so far (an OSC keeps them).
  uint8_t utf8_need = 0;
  uint8_t utf8_len = 0;
  unsigned char utf8_low = 0;
  unsigned char utf8_high = 0;
  uint32_t code_point = 0;
  unsigned char utf8[4];
  // The control sequence being read.
  char csi_private = 0;
  char csi_intermediate = 0;
  bool params_dropped = false;
  size_t param_count = 0;
  uint32_t params[max_params];
  // The OSC being read: its number, then after ';' its text.
  uint32_t osc_number = 0;
  bool osc_text = false;
  bool osc_bad = false;
  bool osc_full = false;
  size_t osc_len = 0;
  char osc[max_title];
};

namespace {

void begin_csi(terminal_modes *m) {
  m->state = parse_state::csi;
  m->csi_private = 0;
  m->csi_intermediate = 0;
  m->params_dropped = false;
  m->param_count = 0;
}

void begin_osc(terminal_modes *m) {
  m->state = parse_state::osc;
  m->osc_number = 0;
  m->osc_text = false;
  m->osc_bad = false;
  m->osc_full = false;
  m->osc_len = 0;
}

// An OSC has ended with BEL or ST: only the window title (0 and 2) is kept.
void end_osc(terminal_modes *m) {
  if (m->osc_bad || !m->osc_text || (m->osc_number != 0 && m->osc_number != 2)) return;
  memcpy(m->modes.title, m->osc, m->osc_len);
  m->modes.title_len = m->osc_len;
}

// Adds a whole character to the OSC's text; once one does not fit, the text
// is kept as it is, so a long title is cut at a character.
void osc_put(terminal_modes *m, const unsigned char *bytes, size_t len) {
  if (!m->osc_text) {
    for (size_t i = 0; i < len; i++) {
      unsigned char b = bytes[i];
      if (b >= '0' && b <= '9' && m->osc_number < max_param_value)
        m->osc_number = m->osc_number * 10 + (b - '0');
      else if (b == ';')
        m->osc_text = true;
      else
        m->osc_bad = true;
    }
    return;
  }
  if (m->osc_full || m->osc_len + len > max_title) {
    m->osc_full = true;
    return;
  }
  memcpy(m->osc + m->osc_len, bytes, len);
  m->osc_len += len;
}

void set_mode(mode_set *s, uint32_t mode, bool on) {
  switch (mode) {
    case 1: s->cursor_keys = on; break;
    case 6: s->origin = on; break;
    case 7: s->autowrap = on; break;
    case 25: s->cursor_visible = on; break;
    case 47:
    case 1047:
    case 1049: s->alt_screen = on; break;
    case 9:
    case 1000:
    case 1002:
    case 1003: s->mouse_tracking = on ? static_cast<uint16_t>(mode) : 0; break;
    case 1005:
    case 1006:
    case 1015:
    case 1016: s->mouse_encoding = on ? static_cast<uint16_t>(mode) : 0; break;
    case 1004: s->focus = on; break;
    case 2004: s->bracketed_paste = on; break;
    default: break;
  }
}

// A soft reset (DECSTR) puts back the cursor and screen modes but leaves the
// screen, mouse, paste and title as they are.
void soft_reset(mode_set *s) {
  s->cursor_keys = false;
  s->keypad = false;
  s->origin = false;
  s->autowrap = true;
  s->cursor_visible = true;
  s->scroll_top = 0;
  s->scroll_bottom = 0;
}

void dispatch_csi(terminal_modes *m, unsigned char final) {
  mode_set *s = &m->modes;
  if (m->csi_private == '?' && m->csi_intermediate == 0 && (final == 'h' || final == 'l')) {
    for (size_t i = 0; i < m->param_count; i++) set_mode(s, m->params[i], final == 'h');
  } else if (m->csi_private == 0 && m->csi_intermediate == 0 && final == 'r') {
    uint32_t top = m->param_count > 0 ? m->params[0] : 0;
    uint32_t bottom = m->param_count > 1 ? m->params[1] : 0;
    // A region that ends above where it starts is refused by the terminal.
    if (bottom != 0 && (top > 0 ? top : 1) >= bottom) return;
    bool whole = top <= 1 && bottom == 0;
    s->scroll_top = whole ? 0 : top;
    s->scroll_bottom = whole ? 0 : bottom;
  } else if (m->csi_private == 0 && m->csi_intermediate == '!' && final == 'p') {
    soft_reset(s);
  }
}

// C1 controls (U+0080 to U+009F, as the terminal decodes UTF-8 first) act
// from any state, as their 7-bit ESC forms do.
void c1_control(terminal_modes *m, uint32_t c) {
  if (m->state == parse_state::osc) end_osc(m);
  switch (c) {
    case 0x9B: begin_csi(m); break;
    case 0x9D: begin_osc(m); break;
    case 0x90:
    case 0x98:
    case 0x9E:
    case 0x9F: m->state = parse_state::string; break;
    default: m->state = parse_state::ground; break;
  }
}

// A character past ASCII: text on the screen, part of an OSC, or the end of
// a sequence it cannot belong to.
void wide_character(terminal_modes *m) {
  if (m->code_point < 0xA0) {
    c1_control(m, m->code_point);
    return;
  }
  switch (m->state) {
    case parse_state::osc: osc_put(m, m->utf8, m->utf8_len); break;
    case parse_state::escape:
    case parse_state::escape_intermediate:
    case parse_state::csi:
    case parse_state::csi_ignore: m->state = parse_state::ground; break;
    default: break;
  }
}

void escape_final(terminal_modes *m, unsigned char b) {
  m->state = parse_state::ground;
  switch (b) {
    case '[': begin_csi(m); break;
    case ']': begin_osc(m); break;
    case 'P':
    case 'X':
    case '^':
    case '_': m->state = parse_state::string; break;
    case 'c': m->modes = mode_set(); break;
    case '=': m->modes.keypad = true; break;
    case '>': m->modes.keypad = false; break;
    default: break;
  }
}

void csi_byte(terminal_modes *m, unsigned char b) {
  if (b >= '0' && b <= '9') {
    if (m->csi_intermediate != 0) {
      m->state = parse_state::csi_ignore;
      return;
    }
    if (m->param_count == 0) m->params[m->param_count++] = 0;
    if (m->params_dropped) return;
    uint32_t *p = &m->params[m->param_count - 1];
    *p = *p * 10 + (b - '0');
    if (*p > max_param_value) *p = max_param_value;
  } else if (b == ';') {
    if (m->csi_intermediate != 0) {
      m->state = parse_state::csi_ignore;
      return;
    }
    if (m->param_count == 0) m->params[m->param_count++] = 0;
    if (m->param_count < max_params)
      m->params[m->param_count++] = 0;
    else
      m->params_dropped = true;
  } else if (b >= 0x3C && b <= 0x3F) {
    // A private marker counts only before anything else.
    if (m->param_count == 0 && m->csi_private == 0 && m->csi_intermediate == 0)
      m->csi_private = static_cast<char>(b);
    else
      m->state = parse_state::csi_ignore;
  } else if (b == ':') {
    m->state = parse_state::csi_ignore;
  } else if (b >= 0x20 && b <= 0x2F) {
    m->csi_intermediate = static_cast<char>(b);
  } else if (b >= 0x40 && b <= 0x7E) {
    m->state = parse_state::ground;
    dispatch_csi(m, b);
  }
}

void ascii_byte(terminal_modes *m, unsigned char b) {
  // Controls that act anywhere: CAN and SUB cancel, ESC begins anew (and
  // ends an OSC or a string).
  if (b == 0x18 || b == 0x1A) {
    m->state = parse_state::ground;
    return;
  }
  if (b == 0x1B) {
    if (m->state == parse_state::osc) end_osc(m);
    m->state = parse_state::escape;
    return;
  }
  switch (m->state) {
    case parse_state::ground: break;
    case parse_state::escape:
      if (b >= 0x20 && b <= 0x2F)
        m->state = parse_state::escape_intermediate;
      else if (b >= 0x30 && b <= 0x7E)
        escape_final(m, b);
      break;
    case parse_state::escape_intermediate:
      if (b >= 0x30 && b <= 0x7E) m->state = parse_state::ground;
      break;
    case parse_state::csi:
      csi_byte(m, b);
      break;
    case parse_state::csi_ignore:
      if (b >= 0x40 && b <= 0x7E) m->state = parse_state::ground;
      break;
    case parse_state::osc:
      if (b == 0x07) {
        end_osc(m);
        m->state = parse_state::ground;
      } else if (b >= 0x20) {
        osc_put(m, &b, 1);
      }
      break;
    case parse_state::string: break;
  }
}

void append_number(std::string *out, uint32_t n) { out->append(std::to_string(n)); }

// Plain text and most controls change nothing, and they are nearly all of
// a flood: skip to the first ESC or byte past ASCII, eight bytes at a time
// (a byte-wise loop here cost as much as copying the output into history).
const unsigned char *skip_plain(const unsigned char *s, const unsigned char *end) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  constexpr uint64_t escapes = 0x1BULL * ones;
  while (end - s >= 8) {
    uint64_t word;
    memcpy(&word, s, sizeof word);
    uint64_t x = word ^ escapes;  // a zero byte where an ESC was
    if ((((x - ones) & ~x) | word) & highs) break;
    s += 8;
  }
  while (s < end && *s < 0x80 && *s != 0x1B) s++;
  return s;
}

}  // namespace

terminal_modes *modes_new() { return new terminal_modes; }

void modes_free(terminal_modes *modes) { delete modes; }

bool modes_feed(terminal_modes *m, const char *data, size_t len) {
  const auto *s = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *end = s + len;
  while (s < end) {
    if (m->state == parse_state::ground && m->utf8_need == 0) {
      s = skip_plain(s, end);
      if (s == end) break;
    }
    unsigned char b = *s++;
    if (m->utf8_need > 0) {
      if (b >= m->utf8_low && b <= m->utf8_high) {
        m->utf8[m->utf8_len++] = b;
        m->code_point = (m->code_point << 6) | (b & 0x3F);
        m->utf8_low = 0x80;
        m->utf8_high = 0xBF;
        if (--m->utf8_need == 0) wide_character(m);
        continue;
      }
      // A broken character is dropped; the byte that broke it counts anew.
      m->utf8_need = 0;
    }
    if (b < 0x80) {
      ascii_byte(m, b);
      continue;
    }
    int n = utf8_sequence_length(b, &m->utf8_low, &m->utf8_high);
    if (n == 0) continue;  // a byte no character begins with is dropped
    m->utf8_need = static_cast<uint8_t>(n - 1);
    m->utf8_len = 1;
    m->utf8[0] = b;
    m->code_point = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  }
  return m->state == parse_state::ground && m->utf8_need == 0;
}

void modes_restore(const terminal_modes *m, std::string *out) {
  const mode_set &s = m->modes;
  out->append("\x1b" "c");
  if (s.alt_screen) out->append("\x1b[?1049h");
  if (s.cursor_keys) out->append("\x1b[?1h");
  if (s.keypad) out->append("\x1b=");
  if (s.bracketed_paste) out->append("\x1b[?2004h");
  if (s.mouse_tracking != 0) {
    out->append("\x1b[?");
    append_number(out, s.mouse_tracking);
    out->push_back('h');
  }
  if (s.mouse_encoding != 0) {
    out->append("\x1b[?");
    append_number(out, s.mouse_encoding);
    out->push_back('h');
  }
  if (s.focus) out->append("\x1b[?1004h");
  if (!s.cursor_visible) out->append("\x1b[?25l");
  // Setting the region moves the cursor home, so it comes before the modes
  // that place the cursor.
  if (s.scroll_top != 0 || s.scroll_bottom != 0) {
    out->append("\x1b[");
    if (s.scroll_top != 0) append_number(out, s.scroll_top);
    out->push_back(';');
    if (s.scroll_bottom != 0) append_number(out, s.scroll_bottom);
    out->push_back('r');
  }
  if (s.origin) out->append("\x1b[?6h");
  if (!s.autowrap) out->append("\x1b[?7l");
  if (s.title_len > 0) {
    out->append("\x1b]2;");
    out->append(s.title, s.title_len);
    out->push_back('\x07');
  }
}
