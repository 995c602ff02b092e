/*
 * Builds vexl's help texts from a constant table of its own subcommands and from the server
 * catalogue's entries. MainUsage lays out the fixed head, one summary entry per table row in table
 * order, the catalogue commands, then the fixed tail of options and exit statuses. SubcommandUsage
 * finds a row by name and prints its usage line, its help and, for transfer commands, the shared
 * exit-status text; other names fall through to the catalogue's help. Layout rests on three
 * helpers: Indented pads continuation lines, Synopsis aligns further argument lines under the
 * first argument, and SummaryLines starts every summary in column 24.
 */
#include "usage.h"

#include <string_view>

#include "catalogue.h"

namespace vexl::cli {
namespace {

// One of vexl's own subcommands: its arguments (a line break goes on
// below the first argument), its lines in vexl --help (wrapped, without
// their indent) and what vexl NAME --help adds (first, indented, more
// usage lines where it has other forms).
struct OwnSubcommand {
  // Compared exactly with the word the user typed; the first row with this name wins.
  std::string_view Name;
  // Empty for a subcommand without arguments; its line breaks carry no indent, since Synopsis adds
  // the one that puts each further line under the first argument.
  std::string_view Synopsis;
  // Line breaks mark where the summary wraps; SummaryLines indents each continuation to column 24,
  // so the text itself holds no leading blanks.
  std::string_view Summary;
  // Printed after the usage line; a leading blank makes it continue the usage lines directly
  // (publish's seven blanks line its other form up under the "vexl" after "usage: "), otherwise a
  // blank line comes between. It ends in a line break because more text is appended right after
  // it.
  std::string_view Help;
  // When false the help carries its own exit-status lines, as keygen's and publish's do.
  bool TransferStatus = true;  // its exit statuses are the transfer states'
};

// Appended to the help of every row whose TransferStatus is true; its codes 3 to 12 are the ones
// ExitStatus in transfer.cpp gives the transfer states.
constexpr std::string_view kTransferStatus =
    "Exit status (the transfer state's name goes to standard error): 0 done, 1 a local error\n"
    "(standard output cannot be written), 2 usage, 3 no usable answer, 4 the data arrived\n"
    "damaged or incomplete, 5 refused, 6 an unexpected error, 7 the server went silent, 8 no\n"
    "such file or folder on the server, 9 no room here, 10 locked, 11 refused (login or path),\n"
    "12 no connection or it broke.\n";

// Row order is the order of the command list in vexl --help. Rows that leave TransferStatus out
// keep its default true; keygen and publish pass false because their exit statuses differ, as
// their helps say.
constexpr OwnSubcommand kOwn[] = {
    {"info", "", "server name, version, protocol, date, path and process",
     "Prints name:, version:, protocol:, date: (YYYY-MM-DD), path: and process: of the server,\n"
     "one a line. Works without a login.\n"},
    {"ls", "[FOLDER[\\MASK]]", "entries of a folder (folders end in \"\\\")",
     "Lists the entries of a folder (>LIST), one line each as the server sent it (\"/\" shown\n"
     "as \"\\\"); folders end in \"\\\". Line formats: docs/server.md.\n"},
    {"dir", "[FOLDER]", "every folder below a folder", "Lists every folder below a folder, at any depth (>DIR).\n"},
    {"files", "[FOLDER\\]MASK", "files of a folder whose names match the mask",
     "Lists the files of a folder whose names match the mask (>FILE), with their path\n"
     "information.\n"},
    {"search", "[FOLDER\\]MASK", "matching files below a folder, at any depth",
     "Lists the files whose names match the mask in a folder and every folder below it\n"
     "(>SEARCH).\n"},
    {"summed", "[FOLDER\\]MASK", "MD5 and path information of matching files",
     "Lists the MD5 digest and the path information of each matching file (>SUMMED), as\n"
     "the server sent them.\n"},
    {"get", "REMOTE [LOCAL] [--overwrite none|new|differ|always] [--sessions N]",
     "downloads a file (LOCAL: a file or a folder; default: the\n"
     "remote file's name here; --overwrite default: always); a\n"
     "REMOTE whose name holds * or ? (FOLDER\\*.dll) fetches every\n"
     "matching file of the folder into the folder LOCAL (default:\n"
     "here) with N sessions at once (1 to 16, default 4) and one\n"
     "progress line for the whole; a file the option keeps is\n"
     "left alone",
     "Downloads a file. LOCAL is a file name or an existing folder; default: the remote file's\n"
     "name in the current folder. The file gets the server's last-write time; a broken\n"
     "download of more than 4 MiB leaves a partial file that the next get resumes.\n"
     "  --overwrite none     keep an existing local file\n"
     "  --overwrite new      replace it only when the server's copy is newer\n"
     "  --overwrite differ   replace it when the ages differ\n"
     "  --overwrite always   replace it (the default)\n"
     "A REMOTE whose file name holds * or ? fetches every matching file of the folder into\n"
     "the folder LOCAL (made when missing; default: here):\n"
     "  --sessions N         with N sessions at once, 1 to 16 (default 4)\n"
     "On a terminal a progress line shows the transfer on standard error.\n"},
    {"cat", "REMOTE", "writes a file's bytes to standard output",
     "Writes the file's bytes to standard output, unchanged; a compressed or enciphered file\n"
     "is decoded first (in memory).\n"},
    {"keygen", "OUT",
     "makes a maker's signing key pair (no server): OUT, the private\n"
     "key, readable by its owner only, and OUT.pub, the public key\n"
     "for vexl-stamp set-key; existing files are never overwritten",
     "Makes a maker's signing key pair (ECDSA P-256) without asking any server: OUT, the\n"
     "private key (created readable by its owner only), and OUT.pub, the public key that\n"
     "vexl-stamp set-key writes into Setup.exe. An existing file is never overwritten. See\n"
     "docs/signing.md.\n"
     "Exit status: 0 done, 1 a file exists or cannot be written, 2 usage.\n",
     false},
    {"publish",
     "DIR [--catalogue REMOTE-XML] [--product NAME] [--version X.Y.Z]\n"
     "[--package NAME=REMOTE-FOLDER]... [--level N] [--sign KEYFILE [--from-served]]\n"
     "[--stage | --plan] [--out FILE] [--lock-wait SECONDS]",
     "the product folder onto the server: uploads the files the\n"
     "server lacks (at --level), then replaces the catalogue in one\n"
     "step, so installers get the old version or the new one whole;\n"
     "DIR/vexl-product.ini describes the product (name, publisher,\n"
     "folders, shortcuts, captions, registry values, services);\n"
     "--init DIR writes one to start from; vexl publish --help says more",
     "       vexl publish --init DIR [--product NAME] [--version X.Y.Z]\n"
     "\n"
     "Publishes the product folder DIR: uploads the files the server lacks (each in a folder\n"
     "named after its content, so a changed file never replaces a path the served catalogue\n"
     "names), then replaces the catalogue REMOTE-XML in one step, so installers get the old\n"
     "version or the new one whole. Everything else in the catalogue is kept.\n"
     "\n"
     "The product's description: DIR/vexl-product.ini says everything the installer shows and\n"
     "does for the product (its name in several languages, publisher, version rule, install and\n"
     "Start-menu folders, packages, shortcuts, registry values, services, the uninstall entry's\n"
     "key and icon, sessions, the window's captions); publish writes the product from it, signed\n"
     "with the rest under --sign, and never uploads the file itself. vexl publish --init DIR\n"
     "writes a commented one to start from (never over an existing one). Its reference, with\n"
     "every element of the catalogue: docs/catalogue.md.\n"
     "\n"
     "  --catalogue REMOTE-XML  the catalogue on the server, \"\\\" between folders (required)\n"
     "  --product NAME          the product's element name in the catalogue (ASCII letters,\n"
     "                          digits, \"_\", \"-\", \".\"), or a name one is made of (\"Notepad\n"
     "                          Plus\" is NotepadPlus); with a description, its name or element,\n"
     "                          or left out\n"
     "  --version X.Y.Z         numbers separated by \".\"; with a description, its version, or\n"
     "                          left out\n"
     "  --package NAME=REMOTE-FOLDER  the subfolder NAME of DIR is a package that goes to\n"
     "                          REMOTE-FOLDER (once per package); without one (and without\n"
     "                          [package] in the description), all of DIR is one package\n"
     "  --level N               compress the files on the way (0 to 7)\n"
     "  --sign KEYFILE          sign the catalogue with a key of vexl keygen: publish edits only\n"
     "                          the copy kept in KEYFILE.kept of the last catalogue published\n"
     "                          from here, or a served one that verifies\n"
     "  --from-served           with --sign: edit a served catalogue that verifies but is not\n"
     "                          the kept copy, or one never signed (its first signing)\n"
     "  --stage                 upload the files only (run again without it to make the\n"
     "                          version visible: only the catalogue travels)\n"
     "  --plan                  print what would travel, send nothing\n"
     "  --out FILE              write the new (signed) catalogue to FILE too\n"
     "  --lock-wait SECONDS     ask for a locked file again up to SECONDS (default 60)\n"
     "  --init DIR              write DIR/vexl-product.ini to start from; no server is asked\n"
     "A description and an option that say different things are an error naming both.\n"
     "Exit status: 0 done; 1 a local error (a file that cannot be read, a catalogue refused\n"
     "before anything travels); 2 usage, a description that cannot be used included (the\n"
     "message names its file and line; nothing is uploaded); 3 to 12 the failed transfer's\n"
     "state, as for get and put; 13 not done (the catalogue changed on the server while the\n"
     "publish ran, or a folder cannot be made).\n",
     false},
};

// Ends with the heading of the command list, so the first summary line follows it directly.
constexpr std::string_view kHead =
    "usage: vexl [--server [vexls://]HOST[:PORT]] [--tls] [--ca FILE] [--pin sha256:KEY] [--insecure]\n"
    "            [--proxy http://[USER@]HOST:PORT] [--user NAME] [--password-outside-tls]\n"
    "            [--encoding NAME] [--timeout MS] COMMAND ...\n"
    "\n"
    "Commands (vexl COMMAND --help says more):\n";

// Its exit-status table lists the same codes 3 to 12 as kTransferStatus, with the state names, and
// adds 13 for a catalogue command the server did not carry out.
constexpr std::string_view kTail =
    "\n"
    "Options:\n"
    "  --server HOST[:PORT]  the server; default 127.0.0.1, port 695; vexls://HOST[:PORT]\n"
    "                        connects inside TLS (default port 6950)\n"
    "  --tls                 inside TLS also without vexls:// (default port 6950)\n"
    "  --ca FILE             trust the certificate authorities of this PEM file instead of the\n"
    "                        system's; the server's certificate must name the host as given\n"
    "  --pin sha256:KEY      trust only the server key of this SHA-256 (base64 or hex), as\n"
    "                        vexl-server logs it (for a maker's own authority or a\n"
    "                        self-signed certificate); chain and name are not checked\n"
    "  --insecure            inside TLS without checking the server at all (for tests; said\n"
    "                        on every use)\n"
    "  --proxy URL           through this HTTP proxy (a CONNECT tunnel); without it the\n"
    "                        environment's https_proxy (inside TLS) or all_proxy, as curl reads\n"
    "                        them, with no_proxy; Basic credentials from the URL or\n"
    "                        VEXL_PROXY_USER and VEXL_PROXY_PASSWORD; none set: direct\n"
    "  --user NAME           user name; default \"anonymous\"\n"
    "  --password-outside-tls  send a password or cryptogram on a connection outside TLS too,\n"
    "                        where whoever is on the path can read it (without it such a\n"
    "                        login is refused before the password goes out: exit status 11)\n"
    "  --encoding NAME       line encoding: UTF8 (default), Unicode, UTF16BE, 8Bit, ASCII, UTF7, Default\n"
    "  --timeout MS          connect and read time-out in milliseconds; default 3000\n"
    "The password is read from the environment variable VEXL_PASSWORD (empty when unset),\n"
    "the cryptogram from VEXL_CRYPTOGRAM.\n"
    "Listing lines are printed one a line as the server sent them (\"/\" shown as \"\\\",\n"
    "except for summed). On a terminal, get and put show a progress line on standard error.\n"
    "\n"
    "Exit status (the transfer state's name goes to standard error):\n"
    "   0  tsSuccessed or tsHistory (done)\n"
    "   1  a local error (standard output cannot be written)\n"
    "   2  usage error\n"
    "   3  tsUnknown     the server gave no usable answer\n"
    "   4  tsFailed      the data arrived incomplete or damaged\n"
    "   5  tsCancel      refused: the local copy is kept (--overwrite), or the server\n"
    "                    refused the file (put)\n"
    "   6  tsError       an unexpected error\n"
    "   7  tsTimeout     the server went silent\n"
    "   8  tsInexistent  no such file or folder on the server (put: no such local file)\n"
    "   9  tsSpaceFull   not enough free space here\n"
    "  10  tsLocked      the file is locked on the server\n"
    "  11  tsUnallowed   login refused, or the server refused the path (put: no right to\n"
    "                    write there, or --encrypt without an accepted VEXL_CRYPTOGRAM)\n"
    "  12  tsConnect     no connection, or it broke\n"
    "  13  the server did not carry a catalogue command out (the reason follows)\n";

// The text with each line break followed by the indent.
std::string Indented(std::string_view text, std::size_t indent) {
  // Each character is copied, and a line break becomes the break plus indent blanks, so the first
  // line gets none: Indented("a\nb", 3) gives "a\n   b". A final line break would leave trailing
  // blanks; none of the table's synopses or summaries end in one.
  std::string out;
  for (const char ch : text) out += ch == '\n' ? "\n" + std::string(indent, ' ') : std::string(1, ch);
  return out;
}

// "NAME SYNOPSIS" after a head of the given width, its further lines below
// the first argument.
std::string Synopsis(const OwnSubcommand& c, std::size_t head) {
  // Without arguments the name stands alone, with no trailing blank.
  if (c.Synopsis.empty()) return std::string(c.Name);
  // The indent is the head plus the name and its blank, the column of the first argument: under a
  // head of 2, get continues at column 6 and publish at column 10, where DIR begins.
  return std::string(c.Name) + " " + Indented(c.Synopsis, head + c.Name.size() + 1);
}

// "  NAME SYNOPSIS" and the summary from column 24, its lines indented so.
std::string SummaryLines(const OwnSubcommand& c) {
  // The head of 2 matches the two leading blanks.
  std::string out = "  " + Synopsis(c, 2);
  // A one-line synopsis shorter than 23 columns is padded to 24, which keeps at least two blanks
  // before the summary: "  search [FOLDER\]MASK" is 22 wide and gets two. A longer or multi-line
  // synopsis, such as get's or publish's, puts the summary on a line of its own, indented 24.
  if (out.size() < 23 && out.find('\n') == std::string::npos)
    out.resize(24, ' ');
  else
    out += "\n" + std::string(24, ' ');
  // The summary's own breaks are indented to column 24 too, so every line of it starts in the same
  // column.
  return out + Indented(c.Summary, 24) + "\n";
}

}  // namespace

// The own subcommands come first in kOwn's order; the catalogue's commands follow under their own
// heading, and the tail closes the text.
std::string MainUsage() {
  std::string out(kHead);
  for (const OwnSubcommand& c : kOwn) out += SummaryLines(c);
  out += "Commands of the server's catalogue:\n" + CatalogueSummary();
  return out + std::string(kTail);
}

std::string SubcommandUsage(const std::string& name) {
  for (const OwnSubcommand& c : kOwn)
    if (c.Name == name) {
      // The head is 22 columns wide, so Synopsis continues further lines at column 22 plus the
      // name and its blank: for publish, column 30, under DIR.
      static constexpr std::string_view kUsageHead = "usage: vexl [options] ";
      // A help that starts with a blank starts with more usage lines.
      std::string out = std::string(kUsageHead) + Synopsis(c, kUsageHead.size()) + "\n" +
                        (c.Help.starts_with(' ') ? "" : "\n") + std::string(c.Help);
      // keygen and publish skip the shared table; their helps carry their own exit statuses.
      if (c.TransferStatus) out += kTransferStatus;
      out += "The options before the subcommand (server, TLS, proxy, user): vexl --help.\n";
      return out;
    }
  // Names not in kOwn are looked up among the catalogue's commands, whose help comes from there.
  if (IsCatalogueCommand(name)) return CatalogueHelp(name);
  // An unknown name gives the empty string, which the header documents as meaning no such
  // subcommand.
  return {};
}

}  // namespace vexl::cli
