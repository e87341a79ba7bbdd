// UTF-8 checks shared by the components that must tell text from arbitrary bytes (environment
// values, file names, paths shown in log lines).
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid(std::string_view bytes);

// The length of the well-formed sequence starting at byte `i` of `s` (1 to 4), or 0 when the
// bytes there are ill-formed (overlong forms, surrogates, past U+10FFFF, cut short).
std::size_t sequence_length(std::string_view s, std::size_t i);

// `bytes` with every ill-formed sequence replaced by U+FFFD, so a path of arbitrary bytes can be
// shown in a log line.
std::string lossy(std::string_view bytes);

// `bytes` with each maximal ill-formed subpart replaced by one U+FFFD (the Unicode practice: a
// character cut short is one replacement character, where `lossy` gives one per byte).
std::string lossy_by_subpart(std::string_view bytes);

// `text` between double quotes with `"`, `\` and control characters escaped (`\n`, `\r`, `\t`,
// `\0`, the others, C1 included, as `\u{1b}`); ill-formed UTF-8 is shown as U+FFFD. The form
// error texts and log lines use to show a name exactly, strange characters and all.
std::string debug_quoted(std::string_view text);

// `text` in lower case by the root locale's full case mapping (ICU: "Straße" stays, "İ" becomes
// "i̇"), for keys that must not depend on how a name is spelled. Ill-formed UTF-8 reads as U+FFFD.
std::string lower_case(std::string_view text);

// `text` with only its ASCII letters lowered; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The key under which a folder that does not tell upper from lower case takes two names for one.
// Such folders compare names by upper case (exFAT's and NTFS's tables, FAT's): "ς", "σ" and "Σ"
// are one letter to them, though lowering keeps "ς" and "σ" apart; so a name is put in upper case,
// then case-folded ("ß" meets "SS", the Kelvin sign "k", which is more than any of them folds).
// Over-folding costs a caller only a look at the folder's listing; the folder's own folding
// decides. An ASCII name has only its letters lowered; in one that is no UTF-8 each stray byte
// stands for itself and the well-formed runs between them are keyed as above.
std::string caseless_key(std::string_view name);

// `name` with each character replaced by its simple case folding (Unicode's one-for-one folding,
// as ICU's `u_foldCase`: "É" and "é" meet, "Σ" and "ς" too, "ß" stays and meets no "SS"): two
// names with one key are one file to every folder that looks names up without regard to case and
// folds letters beyond ASCII. Bytes that are no UTF-8 stand for themselves.
std::string simple_case_fold(std::string_view name);

// `text` without leading and trailing Unicode white space (the White_Space property: the ASCII
// controls TAB to CR, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are never white space: trimming stops at them.
std::string_view trim_white_space(std::string_view text);

// `text` with every run of Unicode white space (as above) replaced by one space and none at either
// end. `text` must be valid UTF-8.
std::string collapse_white_space(std::string_view text);

// An HTTP body as text, by the charset its Content-Type value declares: Latin-1 decoded byte by
// byte, anything else (or none) read as UTF-8 with ill-formed bytes shown as U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace utf8
