// The keyword filter applied to posted text before keywords are searched.
#ifndef VARNGUARD_ENGINE_CORE_FILTER_TEXT_H_
#define VARNGUARD_ENGINE_CORE_FILTER_TEXT_H_

#include <string>

namespace varnguard {

// Changes `text` (GBK) in place: lower-cases the ASCII letters, then removes
// "&nbsp;", the 29 characters CR LF TAB ' " space + - _ ( ) [ ] { } < > * $ #
// @ ! ~ , ? : & / =, every full-width space (GBK A1 A1) and every ".",
// closing up the rest.  It works character by character: a lead byte
// (0x81-0xFE) and the byte after it are one character, which is never split,
// changed or taken for the ASCII character its second byte happens to equal.
void vgdFilterText(std::string& text);

}  // namespace varnguard

#endif  // VARNGUARD_ENGINE_CORE_FILTER_TEXT_H_
