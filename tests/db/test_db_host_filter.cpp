// The host table's name filter: never "none" for a key that a counted revhost is a prefix of, and "none" for the
// keys no counted one is, as rows come, change and go.
#include "db/db_host_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(HostFilter, SaysNoneOnlyWhereNoRevhostIsAPrefix)
{
    Chost_filter f;
    EXPECT_FALSE(f.mayAnswer("nal.emoh"));  // an empty table answers nothing
    for (const char* revhost : {"nal.emoh", "nal.emoh.san", "x", "moc.elpmaxe.www", ""}) {
        f.change(nullptr, revhost);
    }
    const std::string longKey = std::string(255, 'q');
    f.change(nullptr, (longKey + "z").c_str());  // 256 characters: longer than any key, never a prefix
    const std::tuple<const char*, bool> cases[] = {
        {"nal.emoh", true},          // the entry's own name
        {"nal.emoh.retnirp", true},  // a name below it
        {"nal.emohym", true},        // a character suffix, not a label suffix
        {"nal.emoh.san.vt", true},   // the longer entry
        {"xob", true},               // a one-character entry
        {"moc.elpmaxe.www", true},
        {"nal.emo", false},  // shorter than every entry it starts like
        {"nal", false},
        {"nal.x", false},
        {"moc.elpmaxe", false},  // above an entry, not below it
        {"moc.elpmaxe.ww", false},
        {"gro.rehto", false},
        {"", false},  // the empty revhost counts for nothing
        {"qqqq", false},
    };
    for (const auto& [key, may] : cases) {
        EXPECT_EQ(f.mayAnswer(key), may) << key;
    }
    EXPECT_FALSE(f.mayAnswer(longKey.c_str()));
    f.change(nullptr, longKey.c_str());  // 255 characters: a key of its own length and more starts with it
    EXPECT_TRUE(f.mayAnswer((longKey + "tail").c_str()));  // only a key's first 255 characters count
}

TEST(HostFilter, FollowsRowsThatChangeAndGo)
{
    Chost_filter f;
    f.change(nullptr, "nal.emoh");
    f.change(nullptr, "nal.emoh");  // a second address of the name
    f.change("nal.emoh", nullptr);
    EXPECT_TRUE(f.mayAnswer("nal.emoh.vt")) << "one of its two rows is left";
    f.change("nal.emoh", nullptr);
    EXPECT_FALSE(f.mayAnswer("nal.emoh.vt"));
    f.change("nal.emoh", nullptr);  // a row never counted changes nothing
    f.change(nullptr, "nal.emoh");
    EXPECT_TRUE(f.mayAnswer("nal.emoh.vt"));

    f.change("nal.emoh", "gro.rehto");  // a revhost rewritten
    EXPECT_FALSE(f.mayAnswer("nal.emoh.vt"));
    EXPECT_TRUE(f.mayAnswer("gro.rehto.www"));
    f.change("gro.rehto", "");  // and emptied: no longer answers anything
    EXPECT_FALSE(f.mayAnswer("gro.rehto.www"));

    f.change(nullptr, "nal.emoh");
    f.giveUp();
    EXPECT_TRUE(f.mayAnswer("gro.rehto")) << "a filter that gave up answers every name";
    f.clear();
    EXPECT_FALSE(f.mayAnswer("nal.emoh")) << "a cleared filter counts from nothing";
}

// Thousands of rows (the slots grow and drop the gone ones) on a small alphabet, so that keys and revhosts share
// long prefixes; every key is checked against the plain answer.
TEST(HostFilter, AgreesWithAPrefixSearchAsRowsComeAndGo)
{
    std::mt19937 rng(28);
    auto text = [&rng](size_t maxLength) {
        std::string s(1 + rng() % maxLength, 'a');
        for (char& c : s) {
            c = static_cast<char>("ab.c"[rng() % 4]);
        }
        return s;
    };
    Chost_filter f;
    std::vector<std::string> rows;
    int wrong = 0;
    int noneSaid = 0;
    int answeredKeys = 0;
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 200; ++i) {
            rows.push_back("c" + text(round % 2 ? 8 : 5));  // keys that start otherwise have no row
            f.change(nullptr, rows.back().c_str());
        }
        for (int i = 0; i < 120 && !rows.empty(); ++i) {
            const size_t at = rng() % rows.size();
            f.change(rows[at].c_str(), nullptr);
            rows.erase(rows.begin() + static_cast<long>(at));
        }
        for (int i = 0; i < 300; ++i) {
            const std::string key = text(20);
            bool answered = false;
            for (const std::string& r : rows) {
                answered = answered || key.compare(0, r.size(), r) == 0;
            }
            const bool may = f.mayAnswer(key.c_str());
            wrong += answered && !may ? 1 : 0;
            answeredKeys += answered ? 1 : 0;
            noneSaid += may ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0) << "keys a row answers that the filter said none for";
    EXPECT_GT(answeredKeys, 40 * 300 / 20) << "too few keys with a row to show anything";
    EXPECT_GT(noneSaid, 40 * 300 / 2) << "the filter should tell most of these keys have no row";
}

}  // namespace
