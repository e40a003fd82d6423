#include "engine/protect/normalize.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "platform/code_page.h"

namespace varnguard::protect {
namespace {

// The value of `count` hexadecimal digits at text[pos], or -1.
long HexAt(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = HexDigitValue(text[pos + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Named character references worth knowing: the ones that spell syntax.
struct NamedEntity {
  std::string_view name;
  char32_t cp;
};
constexpr NamedEntity kEntities[] = {
    {"lt", '<'},     {"gt", '>'},      {"amp", '&'},      {"quot", '"'},   {"apos", '\''},
    {"nbsp", 0xA0},  {"tab", '\t'},    {"newline", '\n'}, {"colon", ':'},  {"lpar", '('},
    {"rpar", ')'},   {"sol", '/'},     {"bsol", '\\'},    {"semi", ';'},   {"comma", ','},
    {"period", '.'}, {"excl", '!'},    {"num", '#'},      {"dollar", '$'}, {"percnt", '%'},
    {"plus", '+'},   {"equals", '='},  {"lsqb", '['},     {"rsqb", ']'},   {"lbrack", '['},
    {"rbrack", ']'}, {"lbrace", '{'},  {"rbrace", '}'},   {"lcub", '{'},   {"rcub", '}'},
    {"grave", '`'},  {"quest", '?'},   {"ast", '*'},      {"verbar", '|'}, {"vert", '|'},
    {"lowbar", '_'}, {"hyphen", '-'},  {"minus", '-'},    {"commat", '@'}, {"hat", '^'},
    {"zwj", 0x200D}, {"zwnj", 0x200C}, {"shy", 0xAD},
};

// Decodes a character reference starting at text[pos] == '&'.  Returns the
// number of bytes it takes (0: none) and its character in *cp.
std::size_t EntityAt(std::string_view text, std::size_t pos, char32_t* cp) {
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t start = i;
    std::uint64_t value = 0;
    while (i < text.size() && i - start < 10) {
      const int digit =
          hex ? HexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
      ++i;
    }
    if (i == start || value > 0x10FFFF) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    *cp = static_cast<char32_t>(value);
    return i - pos;
  }
  std::size_t end = i;
  while (end < text.size() && end - i < 8 &&
         ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z'))) {
    ++end;
  }
  // The longest name that fits, so "&ltx" reads as "<x".
  for (std::size_t len = end - i; len >= 2; --len) {
    const std::string name = AsciiLower(text.substr(i, len));
    for (const NamedEntity& entity : kEntities) {
      if (entity.name != name) continue;
      std::size_t taken = 1 + len;
      if (i + len < text.size() && text[i + len] == ';') ++taken;
      *cp = entity.cp;
      return taken;
    }
  }
  return 0;
}

// One round of every escape the layer knows.
std::string DecodeRound(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%') {
      if (i + 1 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'U')) {
        const long cp = HexAt(text, i + 2, 4);
        if (cp >= 0) {
          AppendUtf8(static_cast<char32_t>(cp), &out);
          i += 6;
          continue;
        }
      }
      const long byte = HexAt(text, i + 1, 2);
      if (byte >= 0) {
        out.push_back(static_cast<char>(byte));
        i += 3;
        continue;
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      const char kind = text[i + 1];
      if (kind == 'u' || kind == 'U') {
        const long cp = HexAt(text, i + 2, 4);
        if (cp >= 0) {
          AppendUtf8(static_cast<char32_t>(cp), &out);
          i += 6;
          continue;
        }
      } else if (kind == 'x' || kind == 'X') {
        const long byte = HexAt(text, i + 2, 2);
        if (byte >= 0) {
          out.push_back(static_cast<char>(byte));
          i += 4;
          continue;
        }
      } else if (kind == 'n' || kind == 'r' || kind == 't') {
        // A written line end or tab: scripts and shells read it as one.
        out.push_back(kind == 'n' ? '\n' : kind == 'r' ? '\r' : '\t');
        i += 2;
        continue;
      }
    } else if (c == '&') {
      char32_t cp;
      // "&lt;" and "&gt;" stay: in a page they are text, never markup, so an
      // escaped "&lt;script&gt;" in a post is a mention, not a tag.
      if (const std::size_t taken = EntityAt(text, i, &cp); taken != 0 && cp != '<' && cp != '>') {
        AppendUtf8(cp, &out);
        i += taken;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Decodes UTF-8 that may hold overlong forms (C0 AF is "/").  False when the
// bytes are not UTF-8 even so.
bool DecodeLenientUtf8(std::string_view text, std::vector<char32_t>* out) {
  out->clear();
  out->reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t need;
    char32_t cp;
    if (lead < 0x80) {
      out->push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      need = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + need >= text.size()) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const unsigned char next = byte(i + k);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp > 0x10FFFF) return false;
    out->push_back(cp);
    i += need + 1;
  }
  return true;
}

bool IsZeroWidth(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF ||
         cp == 0xAD || cp == 0x180E || cp == 0x034F || cp == 0x061C || cp == 0x3164 ||
         cp == 0xFFA0 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x115F || cp == 0x1160 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Characters that read as ASCII to a server, a browser or a best-fit
// converter; 0 when there is none.
char32_t AsciiLookAlike(char32_t cp) {
  if (cp >= 0xFF01 && cp <= 0xFF5E) return cp - 0xFEE0;  // full-width ASCII
  switch (cp) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return ' ';
    case 0x2215:
    case 0x2044:
    case 0x29F8:
    case 0xEFC8:
    case 0xF025: return '/';
    case 0x2216:
    case 0x29F5:
    case 0x29F9:
    case 0xFE68: return '\\';
    case 0x2024:
    case 0xFE52: return '.';
    case 0x02BC:
    case 0x2032: return '\'';
    case 0xFE64:
    case 0x2039:
    case 0x02C2: return '<';
    case 0xFE65:
    case 0x203A:
    case 0x02C3: return '>';
    default: break;
  }
  if (cp >= 0x2000 && cp <= 0x200A) return ' ';
  return 0;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Pairs of a traditional character and its simplified form, for the
// characters spam is written with.  Sorted on first use.
constexpr std::u32string_view kTraditionalPairs =
    U"發发髮发賭赌開开辦办證证槍枪藥药單单職职錢钱貸贷網网賺赚場场娛娱樂乐輪轮盤盘詐诈騙骗"
    U"幣币販贩賣卖買买號号碼码紅红獎奖萬万現现線线時时葉叶會会員员優优親亲紹绍資资訊讯價价"
    U"區区國国華华東东車车馬马門门們们個个這这來来說说話话語语認认識识讀读寫写學学習习對对"
    U"點点熱热電电機机氣气無无與与為为應应從从眾众麼么裡里裏里後后進进過过還还邊边遠远運运"
    U"達达選选遊游鐵铁銀银錯错鐘钟長长問问間间關关閱阅際际陽阳陰阴陳陈隨随難难雞鸡雲云靈灵"
    U"頁页頂顶項项順顺須须預预領领頭头題题顏颜願愿類类顯显風风飛飞飯饭飲饮館馆驗验體体鬥斗"
    U"魚鱼鳥鸟鹽盐麗丽黃黄齊齐齒齿龍龙龜龟壓压報报塊块壞坏夢梦夠够奪夺奮奋婦妇嬰婴孫孙寶宝"
    U"實实專专將将尋寻導导屬属島岛幫帮廣广廳厅張张強强彈弹彎弯徑径復复徵征憶忆懷怀戀恋戲戏"
    U"戰战戶户撲扑擊击據据擔担擁拥擇择擋挡擬拟擴扩攝摄敗败數数斷断晉晋書书條条極极構构樓楼"
    U"標标樣样權权歡欢歲岁歷历歸归殘残殺杀毀毁漢汉滿满漁渔潔洁濕湿灣湾災灾烏乌煙烟燈灯爭争"
    U"爺爷牆墙狀状獨独獲获環环瑪玛產产畫画當当療疗盡尽監监睜睁礎础確确禮礼禍祸種种稱称穩稳"
    U"競竞筆笔節节範范築筑簡简簽签糧粮紀纪約约納纳紙纸級级細细終终組组結结絕绝給给統统絲丝"
    U"經经綠绿維维緊紧緣缘編编練练總总織织繼继續续罰罚罷罢羅罗聖圣聞闻聯联聲声聽听肅肃腦脑"
    U"腳脚臨临舊旧艦舰藝艺蘇苏蘭兰處处蟲虫術术衛卫衝冲補补裝装製制複复覺觉覽览觀观規规視视"
    U"計计訂订記记許许設设訪访詞词試试詩诗該该詳详誌志誠诚誤误調调請请論论諸诸謝谢議议護护"
    U"讓让豐丰貓猫貝贝負负財财貨货質质貴贵費费賀贺賓宾賞赏賠赔賴赖購购賽赛贏赢趕赶趙赵跡迹"
    U"踐践較较輕轻輛辆輸输轉转農农連连週周違违遙遥適适遲迟遷迁遺遗鄉乡醫医醬酱釋释針针釣钓"
    U"鈔钞鋼钢錄录鍵键鎖锁鏡镜閃闪閉闭閑闲閣阁闆板隊队陸陆陣阵險险隱隐雖虽雙双雜杂離离靜静"
    U"韓韩飄飘養养餘余餅饼駕驾騎骑驅驱驚惊髒脏鬧闹魯鲁鮮鲜黨党偽伪掛挂盜盗註注冊册儲储傳传"
    U"銷销繫系係系撥拨臺台絡络鏈链廠厂貼贴幾几齡龄輩辈鑽钻豬猪櫃柜戲戏嚴严麵面蔔卜賬账賤贱"
    U"賄贿賂赂賦赋驕骄縣县鎮镇蠱蛊鬼鬼淫淫嫖嫖娼娼妓妓";

const std::vector<std::pair<char32_t, char32_t>>& TraditionalTable() {
  static const std::vector<std::pair<char32_t, char32_t>> table = [] {
    std::vector<std::pair<char32_t, char32_t>> pairs;
    for (std::size_t i = 0; i + 1 < kTraditionalPairs.size(); i += 2) {
      if (kTraditionalPairs[i] != kTraditionalPairs[i + 1]) {
        pairs.emplace_back(kTraditionalPairs[i], kTraditionalPairs[i + 1]);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                pairs.end());
    return pairs;
  }();
  return table;
}

bool IsWordCharacter(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) ||  // Latin letters
         (cp >= 0x370 && cp <= 0x52F) ||                             // Greek, Cyrillic
         (cp >= 0x3040 && cp <= 0x30FF) ||                           // kana
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xAC00 && cp <= 0xD7AF) ||
         (cp >= 0x20000 && cp <= 0x2FFFF);
}

// A set of bytes, looked up in one step.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) add(static_cast<unsigned char>(c));
  }
  constexpr void add(unsigned char b) { bits_[b >> 6] |= 1ull << (b & 63); }
  constexpr bool has(char c) const {
    return (bits_[static_cast<unsigned char>(c) >> 6] >> (static_cast<unsigned char>(c) & 63)) & 1;
  }
  // Whether any byte of `text` is in the set.
  constexpr bool any_in(std::string_view text) const {
    for (char c : text) {
      if (has(c)) return true;
    }
    return false;
  }

 private:
  std::uint64_t bits_[4] = {};
};

// Bytes that make the decoding steps (1. to 3.) do something: escapes, NUL
// and anything not ASCII.  A value without them comes out of those steps as
// it went in.
constexpr ByteSet kDecodedBytes = [] {
  ByteSet set(std::string_view("%\\&\0", 4));
  for (int b = 0x80; b <= 0xFF; ++b) set.add(static_cast<unsigned char>(b));
  return set;
}();

// Bytes the last steps (4. to 7.) change or look at: the backslash, white
// space other than the blank, upper case; "/" may start a comment.
constexpr ByteSet kFoldedBytes("\\\t\n\r\v\f/ABCDEFGHIJKLMNOPQRSTUVWXYZ");

// Whether steps 4. to 7. leave `text` as it is: nothing above but a "/"
// that starts no comment, and blanks one at a time between other bytes.
bool FoldingKeeps(std::string_view text) {
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kFoldedBytes.has(c)) {
      if (c == ' ' && text[i + 1] == ' ') return false;  // text.back() is no blank
      continue;
    }
    if (c != '/' || (i + 1 < text.size() && text[i + 1] == '*')) return false;
  }
  return true;
}

// Steps 4. to 7. of `mapped` into *out, which must not hold `mapped`.
void Fold(std::string_view mapped, std::string* out) {
  // Every step keeps or shortens the text, so the output fits the input's size.
  out->resize(mapped.size());
  char* const begin = out->data();
  char* end = begin;
  // A run of white space becomes one blank, or one line end when it holds
  // one: a line end separates shell commands.
  char pending_space = 0;
  const auto put = [&](char c) {
    if (IsSpace(c)) {
      const bool line_end = c == '\n' || c == '\r';
      // Blanks at the start go; a line end there stays (it can start a command).
      if ((end != begin || line_end) && pending_space != '\n')
        pending_space = line_end ? '\n' : ' ';
      return;
    }
    if (pending_space) *end++ = pending_space;
    pending_space = 0;
    *end++ = AsciiToLower(c);
  };
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    char c = mapped[i] == '\\' ? '/' : mapped[i];
    if (c == '/' && i + 1 < mapped.size() && mapped[i + 1] == '*') {
      const std::size_t close = mapped.find("*/", i + 2);
      if (close != std::string::npos) {
        if (i + 2 < mapped.size() && mapped[i + 2] == '!') {
          // A comment MySQL runs: its text stays, the version number goes.
          std::size_t k = i + 3;
          while (k < close && mapped[k] >= '0' && mapped[k] <= '9') ++k;
          put(' ');
          for (; k < close; ++k) put(mapped[k] == '\\' ? '/' : mapped[k]);
          put(' ');
        } else {
          put(' ');
        }
        i = close + 1;
        continue;
      }
    }
    put(c);
  }
  out->resize(static_cast<std::size_t>(end - begin));
}

// Steps 1. to 3.: every escape decoded, the characters read and mapped.
std::string DecodeCharacters(std::string_view value) {
  // Percent escapes first, so the bytes they spell are read in their own
  // code page before other escapes add UTF-8 to them.
  std::string text(value);
  int rounds = 0;
  while (rounds < kDecodeRounds && text.find('%') != std::string::npos) {
    std::string next = PercentDecode(text, false);
    if (next == text) break;
    text = std::move(next);
    ++rounds;
  }
  // A broken two-byte form of ".", "/" or "\" (C0 followed by the ASCII
  // byte) reads as that byte, as some servers read it.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xC0 &&
        (text[i + 1] == '.' || text[i + 1] == '/' || text[i + 1] == '\\')) {
      text.erase(i, 1);
    }
  }
  if (!IsAscii(text)) {
    std::vector<char32_t> cps;
    if (!DecodeLenientUtf8(text, &cps)) text = platform::AnsiToUtf8(text);
  }
  // 1. Every escape, round by round until nothing changes, within what is
  // left of the bound.
  for (int round = 0; round < std::max(1, kDecodeRounds - rounds); ++round) {
    if (text.find_first_of("%\\&") == std::string::npos) break;
    std::string next = DecodeRound(text);
    if (next == text) break;
    text = std::move(next);
  }

  // 2. and 3. Characters.
  std::string mapped;
  if (IsAscii(text)) {
    mapped.reserve(text.size());
    for (char c : text) {
      if (c != '\0') mapped.push_back(c);
    }
  } else {
    std::vector<char32_t> cps;
    if (!DecodeLenientUtf8(text, &cps)) {
      const std::string utf8 = platform::AnsiToUtf8(text);
      DecodeLenientUtf8(utf8, &cps);
    }
    mapped.reserve(text.size());
    for (char32_t cp : cps) {
      if (cp == 0 || IsZeroWidth(cp)) continue;
      if (const char32_t ascii = AsciiLookAlike(cp)) cp = ascii;
      AppendUtf8(cp, &mapped);
    }
  }
  return mapped;
}

// Bytes the shell form changes or looks at: the marks of a kept lookup,
// "$", quotes, carets and braces (a comma counts only beside a brace).
constexpr ByteSet kShellBytes(std::string_view("\x01\x02$'\"^{}", 8));

bool IsAsciiWordCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::size_t first = 0;
  while (first < text.size() && text[first] != '%' && !(text[first] == '+' && plus_is_space))
    ++first;
  if (first == text.size()) return std::string(text);
  // Decoding never lengthens the text.
  std::string out(text.size(), '\0');
  std::memcpy(out.data(), text.data(), first);
  char* end = out.data() + first;
  for (std::size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      *end++ = ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      *end++ = static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      *end++ = c;
    }
  }
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

char32_t SimplifiedCharacter(char32_t code_point) {
  if (code_point < 0x4E00) return code_point;
  const auto& table = TraditionalTable();
  const auto it =
      std::lower_bound(table.begin(), table.end(), std::make_pair(code_point, char32_t{0}));
  return it != table.end() && it->first == code_point ? it->second : code_point;
}

std::string Normalize(std::string_view value) {
  std::string buffer;
  const std::string_view normal = Normalize(value, &buffer);
  if (normal.data() == buffer.data()) return buffer;
  return std::string(normal);
}

std::string_view Normalize(std::string_view value, std::string* buffer) {
  // Most values are plain ASCII without an escape: steps 1. to 3. leave them
  // as they are, and often the rest does too.
  if (!kDecodedBytes.any_in(value)) {
    if (FoldingKeeps(value)) return value;
    Fold(value, buffer);
    return *buffer;
  }
  const std::string mapped = DecodeCharacters(value);
  Fold(mapped, buffer);
  return *buffer;
}

std::string ShellForm(std::string_view normalized) {
  std::string text(normalized);
  // Lookups a shell or a logging library expands: ${lower:j}, ${::-j},
  // ${env:X:-j} and ${date:'j'} all read "j"; ${ifs} is a blank.
  for (int round = 0; round < 16; ++round) {
    const std::size_t open = text.rfind("${");
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    const std::string inner = text.substr(open + 2, close - open - 2);
    std::string value;
    if (inner == "ifs") {
      value = " ";
    } else if (const std::size_t dash = inner.rfind(":-"); dash != std::string::npos) {
      value = inner.substr(dash + 2);
    } else if (inner.compare(0, 6, "lower:") == 0 || inner.compare(0, 6, "upper:") == 0) {
      value = inner.substr(6);
    } else if (inner.compare(0, 5, "date:") == 0) {
      value = inner.substr(5);
    } else {
      // Anything else stays, written so the next round does not take it again.
      value = '\x01' + inner + '\x02';
    }
    text.replace(open, close - open + 1, value);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\x01' || c == '\x02') {
      out.append(c == '\x01' ? "${" : "}");
      continue;
    }
    if (c == '$' && text.compare(i, 4, "$ifs") == 0) {
      out.push_back(' ');
      i += 3;
      if (i + 2 < text.size() && text[i + 1] == '$' && text[i + 2] >= '0' && text[i + 2] <= '9')
        i += 2;
      continue;
    }
    if (c == '$' && i + 1 < text.size() && (text[i + 1] == '@' || text[i + 1] == '*')) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '^') continue;
    if (c == '{' || c == '}' || (c == ',' && text.find('{') != std::string::npos)) {
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string_view ShellForm(std::string_view normalized, std::string* buffer) {
  if (!kShellBytes.any_in(normalized)) return normalized;
  *buffer = ShellForm(normalized);
  return *buffer;
}

std::string_view SpamForm(std::string_view normalized, std::string* buffer) {
  if (!IsAscii(normalized)) {
    *buffer = SpamForm(normalized);
    return *buffer;
  }
  buffer->resize(normalized.size());
  char* const begin = buffer->data();
  char* end = begin;
  for (char c : normalized) {
    *end = c;
    end += IsAsciiWordCharacter(c);
  }
  buffer->resize(static_cast<std::size_t>(end - begin));
  return *buffer;
}

std::string SpamForm(std::string_view normalized) {
  std::string out;
  out.reserve(normalized.size());
  if (IsAscii(normalized)) {
    for (char c : normalized) {
      if (IsWordCharacter(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
  }
  std::vector<char32_t> cps;
  if (!DecodeLenientUtf8(normalized, &cps)) return out;
  for (char32_t cp : cps) {
    if (!IsWordCharacter(cp)) continue;
    AppendUtf8(SimplifiedCharacter(cp), &out);
  }
  return out;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace varnguard::protect
