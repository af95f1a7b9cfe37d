/*
 * Renders one option table in three formats: plain text for the terminal, roff for the man page
 * and a bash script. Each public function that needs the table fetches its own copy from
 * commandDocs() and builds one string from it, so calls share nothing but the constants. Command
 * and option prose goes through paragraphs() and wrap() for the terminal, through roff() for the
 * man page, and valueArms() and joinWords() serve the completion. Table text is plain and gets
 * escaped on its way into roff, while the literals inside manPage() are roff already.
 */
#include "tool/help.hpp"

#include <vector>

#include "kx/version.h"
#include "tool/options.hpp"

namespace kelto {
namespace {

// Stands after the name in the man page's NAME section, where whatis and apropos look for it, so
// it must stay on one line.
constexpr std::string_view kSummary = "local tone mapping of photographs";

// Used for the man page's DESCRIPTION alone. A blank line in it would begin a new paragraph there.
constexpr std::string_view kAbout =
    "kelto applies a local tone mapping with a saturation gain to photographs: each region is "
    "stretched between its local dark and bright levels, held in two level maps that the tool "
    "builds from the photograph itself. The effect runs in the compute module libkx.kelto.so "
    "through the host runtime libKXSupport on every core, and gives the same bytes on every "
    "machine and thread count.";

// Paragraphs that hold for every command.
constexpr std::string_view kValues =
    "Options take their value as --opt VALUE or --opt=VALUE (a value that begins with -- needs "
    "the =). Numbers are read as strtof reads them: decimal, hexadecimal (-0x1.8p-3), inf or "
    "nan; a value too small for a float becomes a subnormal or zero, one too large is refused.";
// manPage() spells these codes out again in its EXIT STATUS section, so a change here has to be
// made there too.
constexpr std::string_view kExitStatus =
    "Exit status: 0 done, 1 failed (for a batch: any file failed), 2 bad command line.";

constexpr size_t kWidth = 79;
// Where the help of an option begins: 22 characters of label and padding stand before it.
constexpr size_t kOptionColumn = 22;

// Splits at blank lines and drops the separators. Empty text gives no paragraphs at all, so a
// command without notes adds nothing to its help or to the man page.
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\n\n", at);
    end = end == std::string_view::npos ? text.size() : end;
    out.emplace_back(text.substr(at, end - at));
    // Steps over the two newlines. After the last paragraph this lands beyond the end of the text,
    // which the loop condition takes as done.
    at = end + 2;
  }
  return out;
}

// `text` as lines of at most kWidth columns, the first continuing a line at
// `column`, the others begun with `indent` spaces.
std::string wrap(std::string_view text, size_t column, size_t indent) {
  std::string out;
  bool lineEmpty = true;
  for (size_t at = 0; at < text.size();) {
    const size_t space = text.find(' ', at);
    const size_t end = space == std::string_view::npos ? text.size() : space;
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    // A leading space or two spaces in a row give an empty word; skipping it keeps a single space
    // between words.
    if (word.empty()) {
      continue;
    }
    // The 1 is the space before the word: at column 75 a word of 3 characters gives 79 and stays,
    // one of 4 gives 80 and moves to a new line. The first word of a line is not tested, so a word
    // wider than the line is written whole instead of being preceded by an empty line.
    if (!lineEmpty && column + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  // Even empty text ends in a newline, so callers can append the next block directly.
  return out + "\n";
}

// A null `only` gives the lines of every command plus the general one. Otherwise it is compared by
// address, so it must point into `docs` itself; a copy of the entry would match nothing.
std::string synopsis(const std::vector<CommandDoc>& docs, const CommandDoc* only) {
  std::string out;
  const char* lead = "Usage: ";
  for (const CommandDoc& doc : docs) {
    if (only != nullptr && &doc != only) {
      continue;
    }
    for (const std::string& line : doc.usage) {
      out += std::string(lead) + "kelto " + line + "\n";
      // Seven spaces, the length of "Usage: ", so that the later lines align with the first.
      lead = "       ";
    }
  }
  if (only == nullptr) {
    out += std::string(lead) + "kelto --help | --version\n";
  }
  return out;
}

std::string optionLabel(const OptionDoc& option) {
  return option.value.empty() ? option.name : option.name + " " + option.value;
}

std::string commonNotes() {
  std::string out = "\n";
  out += wrap(kValues, 0, 0);
  out += '\n';
  return out + wrap(kExitStatus, 0, 0);
}

// --- roff --------------------------------------------------------------------

// Text as roff: backslashes and hyphens escaped, a leading dot or quote kept
// from reading as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // \- prints a real minus sign, where a bare hyphen may be set as a typographic one that
      // fails when pasted into a shell. --out-dir becomes \-\-out\-dir.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // \& prints nothing and has no width; it only moves the dot or quote away from the start of the
  // line, where roff looks for requests.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

std::string roffParagraphs(std::string_view text) {
  std::string out;
  for (const std::string& paragraph : paragraphs(text)) {
    out += ".PP\n" + roff(paragraph) + "\n";
  }
  return out;
}

// .TP takes the next line as the tag and the text after it as the indented body, so name and value
// share one line and the help starts on another.
std::string roffOption(const OptionDoc& option) {
  std::string out = ".TP\n\\fB" + roff(option.name) + "\\fR";
  if (!option.value.empty()) {
    out += " \\fI" + roff(option.value) + "\\fR";
  }
  return out + "\n" + roff(option.help) + "\n";
}

// --- bash --------------------------------------------------------------------

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

// The case arms completing the value after `prev`, grouped by what it is.
std::string valueArms(const CommandDoc& doc) {
  std::vector<std::string> files, folders, numbers;
  std::string out;
  for (const OptionDoc& option : doc.options) {
    switch (option.kind) {
    case ValueKind::File:
      files.push_back(option.name);
      break;
    case ValueKind::Folder:
      folders.push_back(option.name);
      break;
    case ValueKind::Number:
      numbers.push_back(option.name);
      break;
    case ValueKind::Word:
      // Each word option needs an arm of its own because its list differs. The list sits in single
      // quotes and compgen splits it at spaces, so a word may contain neither.
      out += "      " + option.name + ") COMPREPLY=($(compgen -W '" + joinWords(option.words) +
             "' -- \"$cur\")); return ;;\n";
      break;
    // No arm: what follows a plain switch is completed as an option or a file, like any other
    // word.
    case ValueKind::None:
      break;
    }
  }
  // Writes one arm for all options that share an action: --a and --b with _filedir become
  // "--a|--b) _filedir; return ;;". Without names it writes nothing, since an arm with an empty
  // pattern is a bash syntax error.
  auto arm = [&out](const std::vector<std::string>& names, const char* action) {
    std::string pattern;
    for (const std::string& name : names) {
      pattern += (pattern.empty() ? "" : "|") + name;
    }
    if (!pattern.empty()) {
      out += "      " + pattern + ") " + action + "; return ;;\n";
    }
  };
  arm(files, "_filedir");
  arm(folders, "_filedir -d");
  arm(numbers, ":"); // a number: nothing to offer
  return out;
}

} // namespace

std::string usageText() {
  const std::vector<CommandDoc> docs = commandDocs();
  std::string out = synopsis(docs, nullptr) + "\nCommands:\n";
  for (const CommandDoc& doc : docs) {
    // Pads the name to 8 columns: "apply" gets 3 spaces. The cap of 7 leaves at least one space
    // after a longer name and keeps the unsigned subtraction from wrapping.
    out += "  " + doc.name + std::string(8 - std::min<size_t>(doc.name.size(), 7), ' ') +
           doc.summary + "\n";
  }
  out += "\n'kelto COMMAND --help' shows the options of a command.\n";
  return out + commonNotes();
}

std::string commandHelp(std::string_view command) {
  const std::vector<CommandDoc> docs = commandDocs();
  for (const CommandDoc& doc : docs) {
    if (doc.name != command) {
      continue;
    }
    std::string out = synopsis(docs, &doc);
    for (const std::string& paragraph : paragraphs(doc.description)) {
      out += '\n';
      out += wrap(paragraph, 0, 0);
    }
    out += "\nOptions:\n";
    for (const OptionDoc& option : doc.options) {
      std::string label = "  " + optionLabel(option);
      // A label of up to 20 characters, its two leading spaces included, is padded to the help
      // column, which leaves a gap of two or more. From 21 on it keeps a line to itself and the
      // help starts on the next one, at the same column.
      if (label.size() + 1 < kOptionColumn) {
        label.append(kOptionColumn - label.size(), ' ');
      } else {
        label += '\n';
        label.append(kOptionColumn, ' ');
      }
      out += label + wrap(option.help, kOptionColumn, kOptionColumn);
    }
    for (const std::string& paragraph : paragraphs(doc.notes)) {
      out += '\n';
      out += wrap(paragraph, 0, 0);
    }
    return out + commonNotes();
  }
  // Reached only when no entry has the name.
  return usageText();
}

std::string versionText() { return std::string("kelto ") + KX_VERSION + "\n"; }

std::string manPage(std::string_view date) {
  const std::vector<CommandDoc> docs = commandDocs();
  std::string out = ".\\\" The kelto manual page, written from the tool's option table.\n";
  // KX_VERSION has to be a string literal, as it is joined to its neighbours at compile time. The
  // date goes in as given, without escaping, between quotes.
  out += ".TH KELTO 1 \"" + std::string(date) + "\" \"kelto " KX_VERSION "\" \"User Commands\"\n";
  out += ".SH NAME\nkelto \\- " + roff(kSummary) + "\n";
  // .nf stops roff from filling lines, so each usage line stays a line of its own until .fi.
  out += ".SH SYNOPSIS\n.nf\n";
  for (const CommandDoc& doc : docs) {
    for (const std::string& line : doc.usage) {
      out += "\\fBkelto\\fR " + roff(line) + "\n";
    }
  }
  out += "\\fBkelto\\fR \\-\\-help | \\-\\-version\n.fi\n";
  out += ".SH DESCRIPTION\n" + roffParagraphs(kAbout);
  out += ".SH COMMANDS\n";
  for (const CommandDoc& doc : docs) {
    out += ".SS " + roff(doc.name) + "\n" + roffParagraphs(doc.description);
    for (const OptionDoc& option : doc.options) {
      if (option.name != "--help") { // under OPTIONS, for every command
        out += roffOption(option);
      }
    }
    out += roffParagraphs(doc.notes);
  }
  // From here on the literals carry their own escapes and must not pass through roff(), which
  // would turn \fB into visible text. kValues is plain and does go through it.
  out += ".SH OPTIONS\n.TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\nThe general help first, a command's "
         "after the command (\\fBkelto apply \\-\\-help\\fR).\n";
  out += ".TP\n\\fB\\-\\-version\\fR\nThe version of kelto.\n" + roffParagraphs(kValues);
  out += ".SH EXIT STATUS\n0 done, 1 failed (for a batch: any file failed), 2 bad command line.\n";
  out += ".SH ENVIRONMENT\n.TP\n.B KELTO_SIMD\n"
         "scalar, sse2, avx2 or avx512 forces a pixel path of the x86\\-64 module (a path the CPU "
         "lacks gives the best one it has); every path gives the same bytes.\n";
  // Where the tool really looks: ../modules from the runtime library's own
  // folder (a link to it resolved), which holds for any prefix and libdir.
  out += ".SH FILES\n.TP\n.I <libdir>/kelto/modules/libkx.kelto.so\n"
         "The module \\fBapply\\fR, \\fBsheet\\fR and \\fBinfo\\fR load unless given "
         "\\fB\\-\\-module\\fR. It is looked for in \\fI../modules\\fR from the folder of the "
         "runtime library, \\fI<libdir>/kelto/lib\\fR (a link to the library is followed to its "
         "file), so it is found wherever the package is installed; \\fI<libdir>\\fR is, for "
         "example, /usr/lib/x86_64\\-linux\\-gnu, or the lib folder of an install prefix.\n"
         ".TP\n.I <libdir>/kelto/lib/libKXSupport.so\n"
         "The host runtime the tool runs the module through.\n";
  out += ".SH EXAMPLES\n.nf\n"
         "kelto apply photo.jpg out.jpg\n"
         "kelto apply \\-\\-preset strong \\-\\-compare side.png photo.jpg out.jpg\n"
         "kelto apply *.jpg \\-\\-out\\-dir done \\-\\-format png\n"
         "kelto maps photo.jpg \\-\\-upper u.pfm \\-\\-lower l.pfm \\-\\-preview maps.png\n"
         ".fi\n";
  return out;
}

// The script decides in a fixed order: the first word completes to a command, then the value of
// the previous option, then option names if the word starts with a hyphen, and files last. A value
// arm returns early, so the later steps never mix their offers into it.
std::string bashCompletion() {
  const std::vector<CommandDoc> docs = commandDocs();
  std::string names;
  for (const CommandDoc& doc : docs) {
    // The trailing space parts the last command from the --help that follows in the script.
    names += doc.name + " ";
  }
  // _init_completion comes from the bash-completion package and fills the four locals. Its -s
  // splits --opt=value, so that $prev is the option and $cur the value, as the arms expect.
  std::string out = "# bash completion for kelto, written from its option table.\n"
                    "_kelto() {\n"
                    "  local cur prev words cword\n"
                    "  _init_completion -s || return\n"
                    "  if [[ $cword -eq 1 ]]; then\n"
                    "    COMPREPLY=($(compgen -W '" +
                    names +
                    "--help --version' -- \"$cur\"))\n"
                    "    return\n"
                    "  fi\n"
                    "  case ${words[1]} in\n";
  for (const CommandDoc& doc : docs) {
    std::vector<std::string> options;
    for (const OptionDoc& option : doc.options) {
      options.push_back(option.name);
    }
    out += "  " + doc.name + ")\n    case $prev in\n" + valueArms(doc) + "    esac\n";
    out += "    if [[ $cur == -* ]]; then\n      COMPREPLY=($(compgen -W '" + joinWords(options) +
           "' -- \"$cur\"))\n      return\n    fi\n";
    // _filedir takes the operands text as a pattern of file extensions; without one it offers
    // every file.
    out += doc.operands.empty() ? "    _filedir\n" : "    _filedir '" + doc.operands + "'\n";
    out += "    ;;\n";
  }
  out += "  esac\n} &&\n  complete -F _kelto kelto\n";
  return out;
}

} // namespace kelto
