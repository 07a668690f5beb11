#pragma once
// The one way the owner protocol writes JSON into log lines and answers: compact (no spaces or
// line breaks), members of every object in ascending byte order of their names (nlohmann::json's
// default object keeps that order), integers as integers, non-ASCII text as UTF-8; bytes that are
// not valid UTF-8 are replaced by U+FFFD instead of failing.
//
// Thread safety: pure function.

#include <string>

#include <nlohmann/json.hpp>

namespace tavrune::owner {

[[nodiscard]] std::string compactJson(const nlohmann::json& value);

}  // namespace tavrune::owner
