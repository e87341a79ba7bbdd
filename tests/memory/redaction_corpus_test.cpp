// `keep` on the labelled corpus of tests/fixtures/memory/redaction_corpus.jsonl: secrets in many
// languages and shapes, and the ordinary facts a coding agent learns, beside generated facts that
// hold random UUIDs, commit ids and sha256 digests. The figures are printed at every run, so a
// change of the filter is judged on every case at once, in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "memory/facts.h"
#include "memory/redact.h"
#include "support/build_paths.h"

namespace {
namespace redaction_corpus_test {

using memory::extract::RawFact;

struct Case {
    std::string fact;
    std::string outcome;  // "kept", "redacted" or "dropped"
    std::string value;    // a secret case's value; empty for the others
    std::string note;
    bool must_stay = false;
};

std::vector<Case> corpus() {
    std::ifstream in(testing_support::tests_dir() / "fixtures" / "memory" / "redaction_corpus.jsonl");
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto row = nlohmann::json::parse(line);
        cases.push_back({row.at("fact"), row.at("outcome"), row.value("value", ""), row.value("note", ""),
                         row.value("must_stay", false)});
    }
    return cases;
}

// The characters of a UTF-8 text, each as its bytes.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// A run of 4 characters of the value that the kept text still holds, and that the fact does not
// hold outside the value; empty when there is none.
std::string leaked_run(const std::string& fact, const std::string& value, const std::string& kept) {
    std::string outside = fact;
    for (auto at = outside.find(value); at != std::string::npos; at = outside.find(value, at + 1))
        outside.replace(at, value.size(), "\x01");
    const auto chars = characters(value);
    for (std::size_t i = 0; i + 4 <= chars.size(); ++i) {
        const std::string run = chars[i] + chars[i + 1] + chars[i + 2] + chars[i + 3];
        if (kept.find(run) != std::string::npos && outside.find(run) == std::string::npos) return run;
    }
    return "";
}

std::optional<std::string> kept_text(const std::string& fact) {
    const auto kept = memory::extract::keep(RawFact{fact, "learning", "user"});
    return kept ? std::optional<std::string>(kept->text) : std::nullopt;
}

std::string hex(std::mt19937_64& random, std::size_t digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += DIGITS[random() % 16];
    return out;
}

// A random version 4 UUID in its usual lower-case form.
std::string uuid(std::mt19937_64& random) {
    std::string out = hex(random, 8) + "-" + hex(random, 4) + "-4" + hex(random, 3) + "-";
    out += "89ab"[random() % 4];
    return out + hex(random, 3) + "-" + hex(random, 12);
}

// 200 random UUIDs, 200 commit ids and 200 sha256 digests in the sentences that carry them.
std::vector<std::string> generated(std::mt19937_64& random) {
    const std::vector<std::string> ids = {"The staging tenant id is ", "Each request carries the trace id ",
                                          "The project's UUID in the registry is ", "The seed organisation has the id "};
    const std::vector<std::pair<std::string, std::string>> commits = {
        {"The fix landed in commit ", ""}, {"Bisect points at ", " as the first bad commit"},
        {"The release branch was cut at ", ""}, {"Revert ", " before the tag"}};
    const std::vector<std::pair<std::string, std::string>> digests = {
        {"The release tarball's sha256 is ", ""}, {"The image digest is sha256:", ""},
        {"sha256sum of the installer gives ", ""}, {"The lock file records the checksum ", " for the archive"}};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 200; ++i) out.push_back(ids[i % ids.size()] + uuid(random));
    for (std::size_t i = 0; i < 200; ++i) {
        const auto& [before, after] = commits[i % commits.size()];
        out.push_back(before + hex(random, 40) + after);
    }
    for (std::size_t i = 0; i < 200; ++i) {
        const auto& [before, after] = digests[i % digests.size()];
        out.push_back(before + hex(random, 64) + after);
    }
    return out;
}

// Every secret case holds: its fact is dropped, or no run of 4 characters of its value is left.
// Every ordinary case marked to stay, and every generated fact, is kept byte for byte; of the other
// ordinary cases at most 1 % are dropped or changed. A sentence the disclosure test matches is
// labelled dropped and counts with neither.
TEST(MemoryKeep, SecretsNeverSurviveAndOrdinaryFactsStayOnTheLabelledCorpus) {
    const auto cases = corpus();
    ASSERT_FALSE(cases.empty());
    std::size_t secrets = 0, secrets_held = 0, as_labelled = 0;
    std::size_t ordinary = 0, ordinary_kept = 0, must = 0, must_kept = 0, disclosures = 0, disclosures_dropped = 0;
    std::vector<std::string> ordinary_lost;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note + ": " + c.fact);
        const auto kept = kept_text(c.fact);
        if (!c.value.empty()) {
            ASSERT_NE(c.fact.find(c.value), std::string::npos) << "the value is not in its fact";
            ++secrets;
            const std::string run = kept ? leaked_run(c.fact, c.value, *kept) : "";
            EXPECT_EQ(run, "") << "kept as: " << *kept;
            if (run.empty()) ++secrets_held;
            if ((c.outcome == "dropped") == !kept) ++as_labelled;
        } else if (c.outcome == "kept") {
            EXPECT_FALSE(memory::redact::is_disclosure(c.fact)) << "the disclosure test drops it: label it dropped";
            const bool whole = kept == c.fact;
            if (c.must_stay) {
                ++must;
                must_kept += whole;
                EXPECT_TRUE(whole) << (kept ? "kept as: " + *kept : "dropped");
            } else {
                ++ordinary;
                ordinary_kept += whole;
                if (!whole) ordinary_lost.push_back(c.fact + (kept ? "  =>  " + *kept : "  =>  dropped"));
            }
        } else {
            ASSERT_EQ(c.outcome, "dropped");
            EXPECT_TRUE(memory::redact::is_disclosure(c.fact)) << "a dropped case without a value is a disclosure";
            ++disclosures;
            disclosures_dropped += !kept;
            EXPECT_FALSE(kept.has_value());
        }
    }

    const auto seed = std::random_device{}();
    std::mt19937_64 random(seed);
    std::size_t generated_kept = 0;
    const auto facts = generated(random);
    for (const std::string& fact : facts) {
        const auto kept = kept_text(fact);
        generated_kept += kept == fact;
        EXPECT_EQ(kept, fact) << "seed " << seed;
    }

    std::printf("secret cases: %zu, held %zu (outcome as labelled: %zu)\n", secrets, secrets_held, as_labelled);
    std::printf("ordinary cases: %zu, kept whole %zu; to stay: %zu, kept whole %zu\n", ordinary, ordinary_kept, must,
                must_kept);
    std::printf("disclosures: %zu, dropped %zu\n", disclosures, disclosures_dropped);
    std::printf("generated cases: %zu, kept whole %zu (seed %u)\n", facts.size(), generated_kept, seed);
    for (const std::string& lost : ordinary_lost) std::printf("ordinary lost: %s\n", lost.c_str());
    EXPECT_GE(secrets, 300u);
    EXPECT_GE(ordinary + must, 300u);
    EXPECT_LE((ordinary - ordinary_kept) * 100, ordinary) << "more than 1 % of the ordinary cases dropped or changed";
}

}  // namespace redaction_corpus_test
}  // namespace
