// Folder-internal: the compact JSON text of a large answer (the file tree's, the search's), written
// while its walk goes. The text grows in pieces of about a mebibyte of memory mapped straight from
// the system and is joined once, at the end, into a text of exactly its size, each piece given
// back to the system the moment it is copied: a text grown whole would double its buffer again
// and again and at each step hold the old buffer beside the new one. So the walk's answer costs
// about its own size at its peak.
//
// Thread-safety: an AnswerText belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/escape.h"
#include "platform/page_memory.h"

namespace filesystem::detail {

class AnswerText {
public:
    static constexpr std::size_t PIECE = std::size_t{1} << 20;
    using Piece = platform::PageString;

    AnswerText() { out_.reserve(PIECE); }

    // Starts the next piece once this one is full; called before each record, so a record is
    // never split (a piece runs over PIECE by at most one record).
    void next_record() {
        if (out_.size() < PIECE) return;
        done_.push_back(std::move(out_));
        out_ = Piece();
        out_.reserve(PIECE + PIECE / 8);
    }

    void put(char c) { out_ += c; }
    void put(std::string_view text) { out_.append(text); }
    void put_number(std::uint64_t n) { out_ += std::to_string(n); }

    // `text` as a JSON string (quotes included), escaped as the JSON library writes it: `"`, `\`,
    // \b \f \n \r \t, the other controls as \u00XX; everything else as it is (valid UTF-8).
    void put_string(std::string_view text) {
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (!json::needs_escape(c)) continue;
            out_.append(text.substr(plain, i - plain));
            plain = i + 1;
            json::append_escape(out_, c);
        }
        out_.append(text.substr(plain));
        out_ += '"';
    }

    // The whole text; the pieces are gone afterwards.
    std::string take() {
        std::size_t total = out_.size();
        for (const Piece& piece : done_) total += piece.size();
        std::string whole;
        whole.reserve(total);
        for (Piece& piece : done_) {
            whole += piece;
            Piece().swap(piece);
        }
        whole += out_;
        Piece().swap(out_);
        done_.clear();
        return whole;
    }

private:
    Piece out_;                // the piece being written
    std::vector<Piece> done_;  // the pieces before it
};

}  // namespace filesystem::detail
