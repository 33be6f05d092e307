// The commit the program was built from, as --version shows it beside the
// version: 12 hex digits (", with local changes" when the tree differed from
// it), or "unknown" for a build outside a git checkout. Generated at build
// time by app/BuildCommit.cmake.
#pragma once

extern const char kBuildCommit[];
