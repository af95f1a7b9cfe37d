// What `kelto` says about itself: the help texts, the version, the man page
// and the bash completion, all written from the option table the parser
// reads (commandDocs() in tool/options.hpp).
#ifndef KELTO_TOOL_HELP_HPP
#define KELTO_TOOL_HELP_HPP

#include <string>
#include <string_view>

namespace kelto {

// `kelto --help`: every command's synopsis and what it does.
std::string usageText();

// `kelto COMMAND --help`: the command's synopsis, description and options.
// An unknown command gives usageText().
std::string commandHelp(std::string_view command);

// `kelto --version`.
std::string versionText();

// The man page kelto.1 (roff). `date` is the release's, for the title line.
std::string manPage(std::string_view date);

// The bash completion script for `kelto`.
std::string bashCompletion();

} // namespace kelto

#endif
