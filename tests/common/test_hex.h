// Reads the annotated hex files of tests/data: pairs of hex digits, any spacing; "#" starts a comment to the end
// of the line, and "# expect: WORD" names the reaction the case expects. Header only, so that the fuzz seed
// replayer, which links none of the test libraries, reads the same cases as the unit tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Appends the file's bytes to *bytes and, when expect is given, sets it from the "expect:" line. false when the
// file cannot be read.
inline bool test_read_hex(const std::string& path, std::vector<uint8_t>* bytes, std::string* expect = nullptr)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            const size_t tag = line.find("expect:", hash);
            if (tag != std::string::npos && expect != nullptr) {
                const size_t word = line.find_first_not_of(' ', tag + 7);
                *expect = word != std::string::npos ? line.substr(word) : "";
            }
            line.resize(hash);
        }
        std::string digits;
        for (char c : line) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += c;
            }
        }
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            bytes->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return true;
}
