// ASCII text helpers: letter case folded for A-Z only, every other byte left as it is (header
// names, URL segments, settings keys, SQL names), and the trimming of blanks and controls.
#pragma once

#include <string>
#include <string_view>

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Character classes that no locale changes.
constexpr bool AsciiIsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool AsciiIsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool AsciiIsAlnum(char c) { return AsciiIsAlpha(c) || AsciiIsDigit(c); }
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Compared with A-Z and a-z taken as the same letters.
bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view text, std::string_view prefix);
bool IEndsWith(std::string_view text, std::string_view suffix);

// Removes leading and trailing characters with codes up to and including U+0020.
std::string_view TrimControls(std::string_view text);
