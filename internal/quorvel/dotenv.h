#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// The reader of environment files (".env" and the settings file): lines of the
// form KEY=value that are set into the process environment.
//
// Line syntax, in the order it is applied:
//  - lines end at "\n"; a "\r" before it is dropped; a line of more than
//    65,535 bytes (before its "\n") fails the whole file;
//  - empty and blank lines and lines whose first non-blank is "#" are skipped;
//  - comments: the line is cut at every "#" and the pieces are kept while a
//    quote opened in an earlier piece is still open (see stripComment);
//  - the key and value are split at the first "=", or at the first ":" when
//    one stands before the first "=" or there is no "="; a line with neither
//    fails the whole file with "Can't separate key from value";
//  - the key loses white space at both ends and a leading "export" followed by
//    white space;
//  - the value loses blanks (spaces only) at both ends; one of at most one
//    character is taken as it is; '...' is literal; "..." has its backslash
//    escapes resolved and is then expanded; anything else is expanded:
//    $NAME, ${NAME} and $(NAME are replaced by the value an earlier line of the
//    same file gave NAME (or nothing), and \$ stands for a literal "$"; a
//    value that expansion would make longer than 65,535 bytes fails the whole
//    file with "value of KEY grows past 65535 bytes when expanded".
// A later line with the same key replaces the earlier value.
//
// The parser never reads outside its input, whatever the bytes.
namespace quorvel {

// The longest line, in bytes before its line feed, that a file may hold.
inline constexpr std::size_t maxLineLength = 65535;

// The pairs of one file, in the order their keys first appear; a key given
// twice keeps its first position and its last value.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Parses a whole file's content. On an error nothing of the file is valid.
std::pair<EnvPairs, common::Error> ParseEnv(std::string_view content);

// Reads one file whole and parses it, without touching the environment.
std::pair<EnvPairs, common::Error> ReadEnvFile(const std::string& fileName);

// Reads and parses each file whole, then sets each of its keys into the
// process environment, replacing values already there. Stops at the first
// file that cannot be opened, read or parsed: nothing of that file is applied
// and no later file is read; its error is returned. A key that the
// environment refuses (empty, or holding "=" or a NUL byte) is skipped.
// Values are cut at a NUL byte, the most the environment can hold.
// Not thread-safe against other users of the environment.
common::Error LoadEnvFiles(const std::vector<std::string>& fileNames);

}  // namespace quorvel
