// Small record builders shared by the transcript store tests.
#pragma once

#include <cstdint>
#include <string>

#include "transcript/record.h"

namespace store_test {

// Builders that turn a turn number into a filled record, so a test can write a whole log as a list
// of short calls. In the request, turn, notice and end builders the number also gives the id,
// through `tid`, and a time on a base of its own: turn 2 gives 1002 as a request and 4002 as an
// end.
inline std::string tid(std::uint64_t s) { return "t" + std::to_string(s); }

inline transcript::Record req(std::uint64_t s, std::string text = "hello") {
    transcript::RequestRecord r;
    r.s = s;
    r.id = tid(s);
    r.at = 1000 + s;
    r.txt = std::move(text);
    return r;
}

inline transcript::Record turn(std::uint64_t s) {
    transcript::TurnOpenRecord r;
    r.s = s;
    r.id = tid(s);
    r.at = 2000 + s;
    r.pv = "claude";
    return r;
}

inline transcript::Record note(std::uint64_t s) {
    transcript::NoticeRecord r;
    r.s = s;
    r.id = tid(s);
    r.at = 3000 + s;
    r.rsn = "cancelled";
    return r;
}

// The caller names the block, since its id is separate from the turn's.
inline transcript::Record text_block(std::uint64_t s, std::string id, std::string text, bool fin = true) {
    transcript::BlockRecord r;
    r.s = s;
    r.id = std::move(id);
    r.ver = 1;
    r.fin = fin;
    r.body.value = transcript::BlockBody::Text{std::move(text)};
    return r;
}

// Without usage the field stays unset instead of holding zeros.
inline transcript::Record end(std::uint64_t s, bool with_usage = true) {
    transcript::TurnEndRecord r;
    r.s = s;
    r.id = tid(s);
    r.at = 4000 + s;
    if (with_usage) r.usg = transcript::Usage{1200, 200000, std::nullopt};
    return r;
}

inline transcript::Record replay(std::uint64_t s, bool done) { return transcript::ReplayedRecord{s, 5000 + s, done}; }

}  // namespace store_test
