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

// A colour of the pen: the default, one of the 256 of the palette, or red,
// green and blue.
struct pen_colour {
  enum : uint8_t { none, palette, rgb } kind = none;
  uint8_t index = 0;
  uint8_t r = 0, g = 0, b = 0;
};

// The attributes of the pen as bits, by their SGR number.
enum pen_attribute : uint16_t {
  pen_bold = 1 << 0,
  pen_dim = 1 << 1,
  pen_italic = 1 << 2,
  pen_underline = 1 << 3,
  pen_blink = 1 << 4,
  pen_inverse = 1 << 5,
  pen_invisible = 1 << 6,
  pen_strike = 1 << 7,
  pen_overline = 1 << 8,
};

// What the next text is drawn with (SGR): a page that draws the history
// from a cut in the middle would otherwise erase and draw in the default
// colours where a program had set others (an editor's selection).
struct pen_state {
  uint16_t attributes = 0;
  pen_colour fg;
  pen_colour bg;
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
  pen_state pen;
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

// A soft reset (DECSTR) puts back the pen and the cursor and screen modes but
// leaves the screen, mouse, paste and title as they are.
void soft_reset(mode_set *s) {
  s->pen = pen_state();
  s->cursor_keys = false;
  s->keypad = false;
  s->origin = false;
  s->autowrap = true;
  s->cursor_visible = true;
  s->scroll_top = 0;
  s->scroll_bottom = 0;
}

// An extended colour (38, 48 or 58) from the parameters after its number:
// 5;N or 2;R;G;B. Returns how many parameters it took; a colour out of
// range leaves the pen's colour as it was, as a terminal does.
size_t extended_colour(const uint32_t *p, size_t left, pen_colour *out) {
  if (left == 0) return 0;
  if (p[0] == 5 && left >= 2) {
    if (p[1] <= 255 && out) *out = {pen_colour::palette, static_cast<uint8_t>(p[1]), 0, 0, 0};
    return 2;
  }
  if (p[0] == 2 && left >= 4) {
    if (p[1] <= 255 && p[2] <= 255 && p[3] <= 255 && out)
      *out = {pen_colour::rgb, 0, static_cast<uint8_t>(p[1]), static_cast<uint8_t>(p[2]), static_cast<uint8_t>(p[3])};
    return 4;
  }
  return left;  // a form this does not know: the rest of the sequence is its
}

void set_pen(pen_state *pen, const uint32_t *params, size_t count) {
  static const struct {
    uint32_t code;
    uint16_t on, off;
  } attributes[] = {
      {1, pen_bold, 0},        {2, pen_dim, 0},          {3, pen_italic, 0},    {4, pen_underline, 0},
      {5, pen_blink, 0},       {6, pen_blink, 0},        {7, pen_inverse, 0},   {8, pen_invisible, 0},
      {9, pen_strike, 0},      {21, pen_underline, 0},   {22, 0, pen_bold | pen_dim},
      {23, 0, pen_italic},     {24, 0, pen_underline},   {25, 0, pen_blink},    {27, 0, pen_inverse},
      {28, 0, pen_invisible},  {29, 0, pen_strike},      {53, pen_overline, 0}, {55, 0, pen_overline},
  };
  if (count == 0) {
    *pen = pen_state();
    return;
  }
  for (size_t i = 0; i < count; i++) {
    uint32_t code = params[i];
    const uint32_t *rest = params + i + 1;
    size_t left = count - i - 1;
    if (code == 0) *pen = pen_state();
    else if (code >= 30 && code <= 37) pen->fg = {pen_colour::palette, static_cast<uint8_t>(code - 30), 0, 0, 0};
    else if (code >= 90 && code <= 97) pen->fg = {pen_colour::palette, static_cast<uint8_t>(code - 90 + 8), 0, 0, 0};
    else if (code >= 40 && code <= 47) pen->bg = {pen_colour::palette, static_cast<uint8_t>(code - 40), 0, 0, 0};
    else if (code >= 100 && code <= 107) pen->bg = {pen_colour::palette, static_cast<uint8_t>(code - 100 + 8), 0, 0, 0};
    else if (code == 39) pen->fg = pen_colour();
    else if (code == 49) pen->bg = pen_colour();
    else if (code == 38) i += extended_colour(rest, left, &pen->fg);
    else if (code == 48) i += extended_colour(rest, left, &pen->bg);
    else if (code == 58) i += extended_colour(rest, left, nullptr);  // underline colour: not kept
    else {
      for (const auto &a : attributes)
        if (a.code == code) pen->attributes = static_cast<uint16_t>((pen->attributes | a.on) & ~a.off);
    }
  }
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
  } else if (m->csi_private == 0 && m->csi_intermediate == 0 && final == 'm') {
    set_pen(&s->pen, m->params, m->param_count);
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

void append_colour(std::string *out, const pen_colour &c, uint32_t base, uint32_t extended) {
  if (c.kind == pen_colour::none) return;
  out->push_back(';');
  if (c.kind == pen_colour::rgb) {
    append_number(out, extended);
    out->append(";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b));
  } else if (c.index < 8) {
    append_number(out, base + c.index);
  } else if (c.index < 16) {
    append_number(out, base + 60 + c.index - 8);
  } else {
    append_number(out, extended);
    out->append(";5;" + std::to_string(c.index));
  }
}

// The pen as one SGR after a reset (which leaves the default pen): nothing
// when it is the default.
void append_pen(std::string *out, const pen_state &pen) {
  static const struct {
    uint16_t bit;
    uint32_t code;
  } attributes[] = {{pen_bold, 1},  {pen_dim, 2},       {pen_italic, 3}, {pen_underline, 4}, {pen_blink, 5},
                    {pen_inverse, 7}, {pen_invisible, 8}, {pen_strike, 9}, {pen_overline, 53}};
  if (pen.attributes == 0 && pen.fg.kind == pen_colour::none && pen.bg.kind == pen_colour::none) return;
  out->append("\x1b[0");
  for (const auto &a : attributes) {
    if (!(pen.attributes & a.bit)) continue;
    out->push_back(';');
    append_number(out, a.code);
  }
  append_colour(out, pen.fg, 30, 38);
  append_colour(out, pen.bg, 40, 48);
  out->push_back('m');
}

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
  append_pen(out, s.pen);
}
