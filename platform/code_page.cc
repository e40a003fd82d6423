#include "platform/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "common/ascii.h"

namespace varnguard::platform {
namespace {

// One iconv descriptor per thread and direction: opening one costs far more
// than a conversion, and a descriptor holds state, so threads cannot share it.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [*in, *in + *in_left) as it can, appending to `out`.
  // Returns 0 when everything was converted, or the errno that stopped it
  // (EILSEQ, EINVAL); *in and *in_left then point at the offending input.
  int Convert(const char** in, std::size_t* in_left, std::string* out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char chunk[1024];
    while (*in_left > 0) {
      char* out_ptr = chunk;
      std::size_t out_left = sizeof(chunk);
      const std::size_t rc = iconv(cd_, const_cast<char**>(in), in_left, &out_ptr, &out_left);
      const int err = rc == static_cast<std::size_t>(-1) ? errno : 0;
      out->append(chunk, static_cast<std::size_t>(out_ptr - chunk));
      if (err == E2BIG) continue;
      if (err != 0) return err;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when
// it is malformed.  *bad_length is then the length of the maximal malformed
// piece to replace (at least 1), following the Unicode recommendation.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t* bad_length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  *bad_length = 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= text.size()) return 0;
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b(i) < lo || b(i) > hi) return 0;
    *bad_length = i + 1;
  }
  return need;
}

// True for the well-formed sequence at the start of `text` when it is a
// Unicode tag character (U+E0000 to U+E007F).  glibc's converters to
// non-Unicode code pages drop these without a trace, where the Windows
// converters, like every other character GBK lacks, give the default
// character; they are taken apart from iconv so that they do too.
bool IsTagCharacter(std::string_view text) {
  return text.size() >= 4 && static_cast<unsigned char>(text[0]) == 0xF3 &&
         static_cast<unsigned char>(text[1]) == 0xA0 &&
         (static_cast<unsigned char>(text[2]) & 0xFE) == 0x80;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t bad;
    const std::size_t n = Utf8SequenceLength(text, &bad);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local Converter converter("GBK", "UTF-8");
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    // The longest well-formed run without a tag character goes to iconv in
    // one call.
    std::size_t run = 0, bad = 1;
    while (run < utf8.size()) {
      const std::size_t n = Utf8SequenceLength(utf8.substr(run), &bad);
      if (n == 0) break;
      if (IsTagCharacter(utf8.substr(run))) {
        bad = n;
        break;
      }
      run += n;
    }
    const char* in = utf8.data();
    std::size_t left = run;
    while (left > 0) {
      if (!converter.ok() || converter.Convert(&in, &left, &out) != 0) {
        // A character GBK lacks: the default character, then the rest.
        std::size_t skip_bad;
        std::size_t n =
            converter.ok() ? Utf8SequenceLength(std::string_view(in, left), &skip_bad) : left;
        if (n == 0) n = 1;
        out.push_back('?');
        in += n;
        left -= n;
      }
    }
    utf8.remove_prefix(run);
    if (!utf8.empty()) {  // a tag character, or a malformed piece: U+FFFD; GBK lacks both
      out.push_back('?');
      utf8.remove_prefix(bad);
    }
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  thread_local Converter converter("UTF-8", "GBK");
  std::string out;
  out.reserve(ansi.size() * 3 / 2);
  const char* in = ansi.data();
  std::size_t left = ansi.size();
  while (left > 0) {
    if (!converter.ok() || converter.Convert(&in, &left, &out) != 0) {
      out.append("\xEF\xBF\xBD");
      ++in;
      --left;
    }
  }
  return out;
}

}  // namespace varnguard::platform
