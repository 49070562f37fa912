/*
 * Checks how atom files in four text formats, plain or gzipped, become positions and radii, and
 * which errors bad input gives. Small writers render one set of atoms as PQR, PDB or mmCIF from
 * the same number text, so the result of one reader can serve as the expected value for another,
 * bit for bit. The tests of malformed input put a bad line at a known place and look for its file
 * and line number in the message. Files are written into a scratch folder, and the last tests run
 * the whole program there and inspect its output and maps.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "grid/atom_file.h"
#include "grid/error.h"
#include "grid/radius_table.h"
#include "support/test_support.h"

namespace varnelo {
namespace {

using test::errorOf;

using test::ScratchDirectory;
using test::writeFile;


// Exact equality, bit for bit: the maps of two runs are byte-identical only if their atoms are.
void expectSameAtoms(const std::vector<Atom>& a, const std::vector<Atom>& b) {
  // A fatal assertion returns from this helper only, not from the calling test. It has to come
  // before the loop, which indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bytes tells -0.0 from 0.0, which == would call equal. The two members are compared
    // separately, so padding in Atom cannot cause a false difference.
    EXPECT_EQ(std::memcmp(a[i].pos, b[i].pos, sizeof a[i].pos), 0) << "atom " << i;
    EXPECT_EQ(std::memcmp(&a[i].radius, &b[i].radius, sizeof a[i].radius), 0) << "atom " << i;
  }
}

// Returns void because the ASSERT macros need that. A failure here ends the helper while the
// calling test goes on, and then shows up again when the file is read.
void writeGzip(const std::string& path, const std::string& contents) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // gzwrite returns the number of uncompressed bytes it took, hence the comparison with the size
  // of the input and not with the size of the file.
  ASSERT_EQ(gzwrite(out, contents.data(), static_cast<unsigned>(contents.size())), static_cast<int>(contents.size()));
  // Closing writes out what zlib still buffers, so the file is complete only once this has
  // returned Z_OK.
  ASSERT_EQ(gzclose(out), Z_OK);
}

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" gives two
// lines, while a carriage return would stay at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// ---------------------------------------------------------------------------------------------
// XYZR

TEST(XyzrFile, ReadsNumbersSkipsCommentsAndBlankLines) {
  // Seven lines of which three hold atoms. The text starts with a UTF-8 byte order mark directly
  // before a comment, mixes tabs, blanks and a CRLF ending, puts a comment behind numbers, and
  // ends without a newline, so the last atom is lost if the reader waits for one.
  const std::vector<Atom> atoms = parseXyzr(
      "\xEF\xBB\xBF# x y z r\n"
      "1 2 3 1.5\n"
      "\n"
      "   \t \n"
      "  -0.5\t2.25e1  3  0   # a dummy atom of zero radius\r\n"
      "  # indented comment\n"
      "4 5 6 7",
      "a.xyzr");
  ASSERT_EQ(atoms.size(), 3u);
  // Exact comparison works here because the numbers have exact binary forms; 2.25e1 must come out
  // as precisely 22.5.
  EXPECT_EQ(atoms[0].pos[2], 3.0);
  EXPECT_EQ(atoms[0].radius, 1.5);
  EXPECT_EQ(atoms[1].pos[0], -0.5);
  EXPECT_EQ(atoms[1].pos[1], 22.5);
  EXPECT_EQ(atoms[1].radius, 0.0);
  EXPECT_EQ(atoms[2].radius, 7.0);
}

// Every token reads as the C library's strtod reads it, the forms the fast path leaves alone
// (sign, hexadecimal, tiny and long numbers) included.
TEST(XyzrFile, NumbersReadAsStrtodReadsThem) {
  // Among these, 0x1p3 is 8 and 0X1.8P1 is 3, 4.9e-324 is the smallest subnormal double, and
  // 1e-400 underflows to zero, which has to be accepted and not reported. The long 0.1000... is
  // the full decimal expansion of the double nearest to 0.1.
  const char* const tokens[] = {"+1.5",    "-0",         "1.",     ".5",   "0x1p3",     "0X1.8P1",
                                "1e-310",  "4.9e-324",   "1e-400", "1E+2", "00012.50",  "-.25e-1",
                                "2.2250738585072011e-308", "0.1000000000000000055511151231257827021181583404541015625",
                                "123456789012345678901234567890"};
  for (const char* token : tokens) {
    // The token stands third of four fields, so the reader must also find its end correctly to
    // reach the radius 1 behind it.
    const std::vector<Atom> atoms = parseXyzr(std::string("0 0 ") + token + " 1\n", "t.xyzr");
    ASSERT_EQ(atoms.size(), 1u) << token;
    const double expected = std::strtod(token, nullptr);
    // Bytes are compared so that "-0" has to keep its sign, which a comparison with == would not
    // notice.
    EXPECT_EQ(std::memcmp(&atoms[0].pos[2], &expected, sizeof expected), 0) << token;
  }
}

TEST(XyzrFile, EveryMalformedLineIsAnErrorNamingFileAndLine) {
  struct Case {
    const char* line;
    // A part of the message, not all of it: the first case includes the quoted line, the others
    // stop before it.
    const char* expected;
  };
  // The cases separate three kinds of failure. Wrong field counts and text such as 1.5A are not
  // four numbers; nan, inf and 1e999, which overflows to infinity, are numbers but not finite;
  // -0.5 is finite but no valid radius. An ATOM line gets a hint about the file name.
  const Case cases[] = {
      {"1 2 3", "Line 2 of m.xyzr is not four numbers: \"1 2 3\""},
      {"1,2,3,4", "Line 2 of m.xyzr is not four numbers"},
      {"1 2 3 4 5", "Line 2 of m.xyzr is not four numbers"},
      {"1 2 3 1.5A", "Line 2 of m.xyzr is not four numbers"},
      {"header line", "Line 2 of m.xyzr is not four numbers"},
      {"ATOM      1  N   PRO     1      -0.169   7.698  13.415  1.00  0.00           N",
       "This looks like a PDB or PQR file: name it .pdb or .pqr"},
      {"nan 0 0 1", "Non-finite coordinate or radius at line 2 of m.xyzr"},
      {"0 0 0 inf", "Non-finite coordinate or radius at line 2 of m.xyzr"},
      {"0 0 1e999 1", "Non-finite coordinate or radius at line 2 of m.xyzr"},
      {"0 0 0 -0.5", "Negative radius at line 2 of m.xyzr"},
  };
  // The checks in this loop are EXPECTs, so one wrong message does not hide the results of the
  // remaining cases.
  for (const Case& c : cases) {
    const std::string message =
        errorOf([&] { parseXyzr(std::string("0 0 0 1\n") + c.line + "\n4 4 4 1\n", "m.xyzr"); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.line << " -> " << message;
  }
}

// Nothing creates none.xyzr in the scratch folder, so opening it must fail. The whole message is
// compared, including the path as it was passed in.
TEST(AtomFile, CannotOpenIsAnErrorNamingTheFile) {
  ScratchDirectory dir;
  EXPECT_EQ(errorOf([&] { readAtoms(dir.file("none.xyzr")); }), "Cannot read file " + dir.file("none.xyzr"));
}

// Calls the detection directly with a name and a content, so no file is needed and a name can be
// paired with content that contradicts it.
TEST(AtomFile, FormatFromTheNameAndElseFromTheContent) {
  struct Case {
    const char* name;
    const char* content;
    AtomFormat format;
  };
  const char* pdbLine = "ATOM      1  N   PRO     1      -0.169   7.698  13.415  1.00  0.00           N\n";
  // Rows with a known ending are settled by the name, without regard to case and with .gz ignored:
  // a.pqr stays PQR although its content is four plain numbers. Names such as atoms, atoms.txt and
  // x.dat leave the choice to the content, where comments and blank lines may come first. Content
  // that fits nothing, such as junk, falls back to XYZR.
  const Case cases[] = {
      {"a.xyzr", pdbLine, AtomFormat::Xyzr},  // the name wins: the XYZR reader then names the line
      {"A.XYZR.GZ", "", AtomFormat::Xyzr},
      {"a.pqr", "1 2 3 4\n", AtomFormat::Pqr},
      {"a.pqr.gz", "", AtomFormat::Pqr},
      {"a.pdb", "", AtomFormat::Pdb},
      {"a.ent.gz", "", AtomFormat::Pdb},
      {"a.cif", "", AtomFormat::Mmcif},
      {"a.mmcif", "", AtomFormat::Mmcif},
      {"atoms", "# c\n\n1 2 3 4\n", AtomFormat::Xyzr},
      {"atoms.txt", pdbLine, AtomFormat::Pdb},
      {"x.dat", "HEADER    PROTEIN\n", AtomFormat::Pdb},
      {"x.dat", "\ndata_1abc\n", AtomFormat::Mmcif},
      {"x.dat", "junk\n", AtomFormat::Xyzr},
  };
  for (const Case& c : cases) EXPECT_EQ(detectAtomFormat(c.name, c.content), c.format) << c.name << " / " << c.content;
}

// ---------------------------------------------------------------------------------------------
// PQR

// 1ajj's XYZR atoms as a PQR file, copying each number's text, with and without the optional
// chain column, wide serial numbers and the records a PQR file carries besides atoms.
std::string pqrFromXyzr(const std::string& xyzr, bool extraWater = true) {
  std::string pqr = "REMARK   1 PQR file written by the test\n";
  int serial = 0;
  for (const std::string& line : lines(xyzr)) {
    std::istringstream fields(line);
    std::string x, y, z, r;
    // A line with fewer than four fields is passed over without using up a serial number, so
    // serials count atoms and not lines.
    if (!(fields >> x >> y >> z >> r)) continue;
    ++serial;
    // Chain and record name alternate with different periods, 2 and 3, so all four combinations
    // occur. Serial 1 is ATOM without chain, 2 ATOM with chain, 3 HETATM without and 6 HETATM with
    // chain.
    const bool withChain = serial % 2 == 0;
    const std::string record = serial % 3 == 0 ? "HETATM" : "ATOM  ";
    // The fields x, y, z and r are pasted in as text. Converting them to double and printing them
    // again could change the last digits, and the bitwise comparison with the XYZR atoms would
    // then fail. A tab before z checks that fields may be split by more than blanks.
    pqr += record + " " + std::to_string(serial) + "  CA  ALA " + (withChain ? "A " : "") + std::to_string(serial / 7) +
           "    " + x + " " + y + "\t" + z + "  -0.3500 " + r + "\n";
    if (serial % 50 == 0) pqr += "TER\n";
  }
  // The six-digit serial touches the record name, HETATM100000, so a reader that only splits at
  // white space would not recognise the record. Callers that need exactly the atoms of the XYZR
  // file pass false.
  if (extraWater) pqr += "HETATM100000  O   HOH   999       1.000   2.000   3.000 -0.8340 1.5000\n";
  return pqr + "END\n";
}

// Uses the XYZR reader's result as the expected value for the PQR reader, with the extra water
// appended last because pqrFromXyzr writes it after the other atoms.
TEST(PqrFile, ReadsTheAtomsOfTheXyzrFileExactly) {
  ScratchDirectory dir;
  const std::string xyzr = test::readFile(test::dataFile("1ajj.xyzr"));
  std::vector<Atom> expected = readAtoms(test::dataFile("1ajj.xyzr"));
  // Pins the size of the data file, so that the comparisons below cannot succeed on two empty or
  // shortened lists.
  ASSERT_EQ(expected.size(), 519u);
  Atom water;
  water.pos[0] = 1;
  water.pos[1] = 2;
  water.pos[2] = 3;
  water.radius = 1.5;
  expected.push_back(water);  // PQR waters are atoms like any other

  const std::string pqr = pqrFromXyzr(xyzr);
  writeFile(dir.file("1ajj.pqr"), pqr);
  writeGzip(dir.file("1ajj.pqr.gz"), pqr);
  // The report variant is used once here because it also tells which format was chosen; the
  // gzipped copies below go through readAtoms.
  const AtomReadReport report = readAtomReport(dir.file("1ajj.pqr"));
  EXPECT_EQ(report.format, AtomFormat::Pqr);
  expectSameAtoms(report.atoms, expected);
  expectSameAtoms(readAtoms(dir.file("1ajj.pqr.gz")), expected);
  // Gzipped XYZR too.
  writeGzip(dir.file("1ajj.xyzr.gz"), xyzr);
  expectSameAtoms(readAtoms(dir.file("1ajj.xyzr.gz")), readAtoms(test::dataFile("1ajj.xyzr")));
}

// The atom of the second model lies at x = 5 and would make three atoms if it were read. Fields
// are separated by single blanks here, so the records can only be read by splitting, not by fixed
// columns.
TEST(PqrFile, ReadsTheFirstModelOnly) {
  const std::vector<Atom> atoms = parsePqr(
      "MODEL 1\nATOM 1 N GLY 1 0 0 0 0.1 1.5\nATOM 2 C GLY 1 1 0 0 0.1 1.7\nENDMDL\n"
      "MODEL 2\nATOM 1 N GLY 1 5 0 0 0.1 1.5\nENDMDL\n",
      "m.pqr");
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[1].radius, 1.7);
}

TEST(PqrFile, MalformedAtomRecordsAreErrorsNamingTheLine) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // A good record here has 10 fields, or 11 with a chain. Leaving out the charge gives 9 and a
  // second chain gives 12, so both fail on the count. The line with the comma has 10 fields
  // because of the extra 7 at its end, so it passes the count and has to fail on reading "1.0,2.0"
  // as a number.
  const Case cases[] = {
      {"ATOM 2 CA ALA 1 1.0 2.0 3.0 1.5", "Line 2 of b.pqr is not a PQR atom record"},        // no charge
      {"ATOM 2 CA ALA A 1 1.0 2.0 3.0 x 1.5", "Line 2 of b.pqr is not a PQR atom record"},    // bad charge
      {"ATOM 2 CA ALA A B 1 1.0 2.0 3.0 0 1.5", "Line 2 of b.pqr is not a PQR atom record"},  // too many
      {"ATOM 2 CA ALA 1 1.0,2.0 3.0 0 1.5 7", "Line 2 of b.pqr is not a PQR atom record"},    // commas
      {"ATOM 2 CA ALA 1 1.0 2.0 3.0 0 -1.5", "Negative radius at line 2 of b.pqr"},
      {"ATOM 2 CA ALA 1 1.0 nan 3.0 0 1.5", "Non-finite coordinate or radius at line 2 of b.pqr"},
      {"ATOM 2 CA ALA 1 1.0 2.0 3.0 inf 1.5", "Non-finite charge at line 2 of b.pqr"},
  };
  for (const Case& c : cases) {
    const std::string message =
        errorOf([&] { parsePqr(std::string("ATOM 1 N ALA 1 0 0 0 0 1.5\n") + c.line + "\n", "b.pqr"); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.line << " -> " << message;
  }
}

// ---------------------------------------------------------------------------------------------
// PDB and mmCIF

// One atom of a structure, written both as a PDB record and as an mmCIF atom_site row.
struct Record {
  std::string group = "ATOM";
  int serial = 0;
  std::string name;
  // A blank means that the atom has a single location. The PDB writer prints it as it is, and the
  // mmCIF writer turns it into a dot.
  char altloc = ' ';
  std::string residue;
  std::string chain;
  // May be negative; one test shifts the fixture's numbers below zero.
  int number = 0;
  std::string x, y, z;  // as written, so that both files hold the same text
  std::string element;
  // Records must be ordered by model, since pdbText looks at the last one to decide whether to
  // write MODEL records.
  int model = 1;
};

// Renders the records with the fixed columns of a PDB file. The list must not be empty, because
// its last element is read before the loop.
std::string pdbText(const std::vector<Record>& records) {
  std::string text =
      "HEADER    TEST STRUCTURE\nCRYST1   50.000   50.000   50.000  90.00  90.00  90.00 P 1           1\n";
  int model = 0;
  const bool models = records.back().model > 1;
  for (const Record& r : records) {
    // The running number starts at 0, which no record uses, so the first record opens MODEL 1
    // without closing anything. Each later change closes the previous model first, and the last
    // one is closed after the loop.
    if (models && r.model != model) {
      if (model) text += "ENDMDL\n";
      model = r.model;
      text += "MODEL     " + std::to_string(model) + "\n";
    }
    // Names shorter than four characters start in column 14.
    const std::string name = r.name.size() < 4 ? " " + r.name : r.name;
    char line[128];
    // The widths put x in columns 31-38, y in 39-46, z in 47-54 and the element in 77-78. They are
    // minimum widths: a value longer than its field would push everything behind it to the right,
    // so the texts in a Record must fit. A record of fitting values is 78 characters and a
    // newline, well inside the buffer.
    std::snprintf(line, sizeof line, "%-6s%5d %-4s%c%3s %1s%4d    %8s%8s%8s  1.00 20.00          %2s\n",
                  r.group.c_str(), r.serial, name.c_str(), r.altloc, r.residue.c_str(), r.chain.c_str(), r.number,
                  r.x.c_str(), r.y.c_str(), r.z.c_str(), r.element.c_str());
    text += line;
  }
  if (models) text += "ENDMDL\n";
  return text + "END\n";
}

// Writes one atom_site loop with 16 columns. The values of a row must follow the order of the tags
// above them, because a loop assigns values to tags by position alone; adding a tag means adding a
// value at the same place.
std::string cifText(const std::vector<Record>& records) {
  std::string text =
      "data_test\n#\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
      "_atom_site.label_atom_id\n_atom_site.label_alt_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
      "_atom_site.label_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
      "_atom_site.occupancy\n_atom_site.B_iso_or_equiv\n_atom_site.auth_seq_id\n_atom_site.auth_asym_id\n"
      "_atom_site.pdbx_PDB_model_num\n";
  for (const Record& r : records) {
    // Values are separated by white space, so an empty chain would vanish from the row and shift
    // the values after it. A dot holds the place, as a question mark does for a missing element.
    const std::string chain = r.chain.empty() || r.chain == " " ? "." : r.chain;
    // An apostrophe is also a quote character in CIF, so a name such as O5' is written inside
    // double quotes.
    const std::string name = r.name.find('\'') != std::string::npos ? "\"" + r.name + "\"" : r.name;
    text += r.group + " " + std::to_string(r.serial) + " " + (r.element.empty() ? "?" : r.element) + " " + name + " " +
            (r.altloc == ' ' ? std::string(".") : std::string(1, r.altloc)) + " " + r.residue + " " + chain + " " +
            std::to_string(r.number) + " " + r.x + " " + r.y + " " + r.z + " 1.00 20.00 " + std::to_string(r.number) +
            " " + chain + " " + std::to_string(r.model) + "\n";
  }
  return text + "#\n";
}

// The records of a PDB file such as data/1ajj.pdb, by their fixed columns.
std::vector<Record> pdbRecords(const std::string& pdb) {
  // Cuts a field by zero-based start and length and trims the blanks around it, so start 30 and
  // length 8 are PDB columns 31-38. A line that ends before the field gives an empty string, where
  // substr alone would throw.
  const auto field = [](const std::string& line, std::size_t from, std::size_t length) {
    std::string text = line.size() > from ? line.substr(from, length) : std::string();
    const std::size_t a = text.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
  };
  std::vector<Record> records;
  for (const std::string& line : lines(pdb)) {
    // Keeps atom records of all kinds, waters and later models included; leaving some out is the
    // job of the reader under test.
    if (line.compare(0, 4, "ATOM") != 0 && line.compare(0, 6, "HETATM") != 0) continue;
    Record r;
    r.group = field(line, 0, 6);
    r.serial = std::stoi(field(line, 6, 5));
    r.name = field(line, 12, 4);
    // Taken without trimming, since a blank is a meaningful value here. The line must reach column
    // 17.
    r.altloc = line[16];
    r.residue = field(line, 17, 3);
    r.chain = field(line, 21, 1);
    r.number = std::stoi(field(line, 22, 4));
    r.x = field(line, 30, 8);
    r.y = field(line, 38, 8);
    r.z = field(line, 46, 8);
    r.element = field(line, 76, 2);
    records.push_back(r);
  }
  return records;
}

// Takes the coordinates as text, so that a test controls the exact characters written to both file
// formats.
Record rec(const char* group, int serial, const char* name, char altloc, const char* residue, const char* chain,
           int number, const char* x, const char* y, const char* z, const char* element, int model = 1) {
  Record r;
  r.group = group;
  r.serial = serial;
  r.name = name;
  r.altloc = altloc;
  r.residue = residue;
  r.chain = chain;
  r.number = number;
  r.x = x;
  r.y = y;
  r.z = z;
  r.element = element;
  r.model = model;
  return r;
}

// A small structure with what real files hold: hydrogens, two locations of a side chain, crystal
// waters, a zinc ion, an iron that has no default radius, and a second model.
std::vector<Record> fixture() {
  // Of the 12 records, 2 waters, 1 second location, 1 iron and 1 atom of model 2 drop out by
  // default, which leaves 7. Tests rely on the order too: the CA atom is at index 1, and the
  // waters come after the other atoms of the first model.
  return {
      rec("ATOM", 1, "N", ' ', "SER", "A", 1, "0.000", "0.000", "0.000", "N"),
      rec("ATOM", 2, "CA", ' ', "SER", "A", 1, "1.458", "0.000", "0.000", "C"),
      rec("ATOM", 3, "HA", ' ', "SER", "A", 1, "1.820", "-1.020", "0.000", "H"),
      rec("ATOM", 4, "OG", 'A', "SER", "A", 1, "2.100", "1.200", "0.500", "O"),
      rec("ATOM", 5, "OG", 'B', "SER", "A", 1, "2.200", "1.100", "-0.600", "O"),
      rec("ATOM", 6, "C", ' ', "SER", "A", 1, "2.009", "1.420", "0.000", "C"),
      rec("ATOM", 7, "SG", ' ', "CYS", "A", 2, "3.500", "2.000", "1.000", "S"),
      rec("HETATM", 8, "ZN", ' ', "ZN", "B", 101, "5.000", "5.000", "5.000", "ZN"),
      rec("HETATM", 9, "FE", ' ', "HEM", "B", 102, "8.000", "5.000", "5.000", "FE"),
      rec("HETATM", 10, "O", ' ', "HOH", "C", 201, "10.000", "0.000", "0.000", "O"),
      rec("HETATM", 11, "O", ' ', "HOH", "C", 202, "-10.000", "0.000", "0.000", "O"),
      rec("ATOM", 12, "N", ' ', "SER", "A", 1, "9.000", "9.000", "9.000", "N", 2),
  };
}

// Builds an expected atom. A literal such as 1.458 and the text "1.458" in a file must both become
// the nearest double, so the results can be compared bit for bit.
Atom at(double x, double y, double z, double r) {
  Atom a;
  a.pos[0] = x;
  a.pos[1] = y;
  a.pos[2] = z;
  a.radius = r;
  return a;
}

std::size_t skipped(const AtomReadReport& report, const std::string& reasonStart) {
  // Matches the start of a reason, so a test can leave out its changing end, such as the element.
  // The first match wins, and a reason that is absent counts as 0, just like one that was never
  // needed.
  for (const auto& [reason, count] : report.skipped)
    if (reason.rfind(reasonStart, 0) == 0) return count;
  return 0;
}

TEST(StructureFile, PdbMmcifAndGzippedPdbGiveTheSameAtoms) {
  ScratchDirectory dir;
  const std::vector<Record> records = fixture();
  writeFile(dir.file("s.pdb"), pdbText(records));
  writeFile(dir.file("s.cif"), cifText(records));
  writeGzip(dir.file("s.pdb.gz"), pdbText(records));
  writeGzip(dir.file("s.cif.gz"), cifText(records));

  const AtomReadReport pdb = readAtomReport(dir.file("s.pdb"));
  EXPECT_EQ(pdb.format, AtomFormat::Pdb);
  // Waters, the second location, the iron and the second model are left out, each counted.
  const std::vector<Atom> expected = {at(0, 0, 0, 1.55),       at(1.458, 0, 0, 1.70),    at(1.82, -1.02, 0, 1.20),
                                      at(2.1, 1.2, 0.5, 1.52), at(2.009, 1.42, 0, 1.70), at(3.5, 2, 1, 1.80),
                                      at(5, 5, 5, 1.39)};
  expectSameAtoms(pdb.atoms, expected);
  EXPECT_EQ(skipped(pdb, "water atoms"), 2u);
  EXPECT_EQ(skipped(pdb, "alternate-location atoms"), 1u);
  EXPECT_EQ(skipped(pdb, "atoms without a default radius (element Fe)"), 1u);
  EXPECT_EQ(skipped(pdb, "atoms of models after the first"), 1u);

  // These files are held against the same atoms and against the complete list of skipped reasons
  // from the plain PDB file, so a reader that drops the right number of atoms for another reason
  // still fails.
  for (const char* other : {"s.cif", "s.pdb.gz", "s.cif.gz"}) {
    SCOPED_TRACE(other);
    const AtomReadReport report = readAtomReport(dir.file(other));
    expectSameAtoms(report.atoms, expected);
    EXPECT_EQ(report.skipped, pdb.skipped);
  }
}

TEST(StructureFile, OtherRecordsAndNegativeResidueNumbersDoNotDisturb) {
  ScratchDirectory dir;
  const std::vector<Record> records = fixture();
  std::vector<Record> negative = records;
  // Turns residue 1 into -29 and 101 into 71; both still fit the four columns of the number field.
  for (Record& r : negative) r.number -= 30;  // expression tags are often numbered below zero
  // Short and damaged records of kinds the atoms do not need, and bytes past ASCII.
  const std::string noise =
      "REMARK 999 \xC3\xA9t\xC3\xA9 \xFF\xFE\n"
      "LINK        ZN    ZN B\n"
      "SSBOND   1 CYS\n"
      "CONECT    1    2\n"
      "\xFF\xFF\xFF\xFF\n";
  std::string text = pdbText(negative);
  // The noise goes in directly before the first ATOM record, thus after the MODEL line, and again
  // before the first HETATM. It ends with a newline, so the records behind it still begin at the
  // start of a line.
  text.insert(text.find("ATOM"), noise);
  text.insert(text.find("HETATM"), noise);
  writeFile(dir.file("noisy.pdb"), text);
  writeFile(dir.file("plain.pdb"), pdbText(records));
  const AtomReadReport noisy = readAtomReport(dir.file("noisy.pdb"));
  const AtomReadReport plain = readAtomReport(dir.file("plain.pdb"));
  // Makes sure there is something to compare; two empty lists would be equal as well.
  ASSERT_EQ(plain.atoms.size(), 7u);
  expectSameAtoms(noisy.atoms, plain.atoms);
  EXPECT_EQ(noisy.skipped, plain.skipped);
}

TEST(StructureFile, RealProteinAsPdbMmcifAndGzipHasTheXyzrCoordinates) {
  ScratchDirectory dir;
  const std::string pdb = test::readFile(test::dataFile("1ajj.pdb"));
  // The mmCIF file is made from the number text of the PDB file, so both readers convert the same
  // characters.
  writeFile(dir.file("1ajj.cif"), cifText(pdbRecords(pdb)));
  writeGzip(dir.file("1ajj.pdb.gz"), pdb);
  const std::vector<Atom> fromPdb = readAtoms(test::dataFile("1ajj.pdb"));
  expectSameAtoms(readAtoms(dir.file("1ajj.cif")), fromPdb);
  expectSameAtoms(readAtoms(dir.file("1ajj.pdb.gz")), fromPdb);

  // The same atoms, in the same order, as the XYZR file; radii by element.
  const std::vector<Atom> xyzr = readAtoms(test::dataFile("1ajj.xyzr"));
  ASSERT_EQ(fromPdb.size(), xyzr.size());
  // Index i means the same atom in all three lists only because the reader leaves out none of this
  // file's atoms, which the size check above supports.
  const std::vector<Record> records = pdbRecords(pdb);
  for (std::size_t i = 0; i < xyzr.size(); ++i) {
    // Positions are compared without the radii, since the PDB file gets its radii from the element
    // table and the XYZR file brings its own.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(fromPdb[i].pos[d], xyzr[i].pos[d]) << i;
    EXPECT_EQ(fromPdb[i].radius, defaultElementRadius(records[i].element)) << i;
  }
}

// Two waters join the 7 default atoms. They take places 7 and 8, directly after the zinc, because
// the iron between them is still left out.
TEST(StructureFile, KeepWatersKeepsThem) {
  ScratchDirectory dir;
  writeFile(dir.file("s.pdb"), pdbText(fixture()));
  AtomReadOptions options;
  options.keepWaters = true;
  const AtomReadReport report = readAtomReport(dir.file("s.pdb"), options);
  ASSERT_EQ(report.atoms.size(), 9u);
  expectSameAtoms({report.atoms[7], report.atoms[8]}, {at(10, 0, 0, 1.52), at(-10, 0, 0, 1.52)});
  EXPECT_EQ(skipped(report, "water"), 0u);
}

TEST(StructureFile, RadiusTableRulesComeFirstAndTheElementTableFillsIn) {
  ScratchDirectory dir;
  writeFile(dir.file("s.pdb"), pdbText(fixture()));
  // Traced through the fixture: FE in HEM gets 1.30, CA gets 2.00 from the lower-case rule, and OG
  // in SER matches O* and gets 1.40. The atom C does not match ca, because a pattern has to cover
  // the whole name, so it keeps its default of 1.70.
  writeFile(dir.file("radii.txt"),
            "# atom residue radius\n"
            "FE   HEM  1.30   # the iron has no default radius\n"
            "ca   *    2.00\n"  // names compare without regard to case
            "CA   SER  9.99\n"  // never reached: the rule above matches first
            "O*   SER  1.40\n"
            "\n");
  AtomReadOptions options;
  options.radiusFile = dir.file("radii.txt");
  const AtomReadReport report = readAtomReport(dir.file("s.pdb"), options);
  const std::vector<Atom> expected = {at(0, 0, 0, 1.55),       at(1.458, 0, 0, 2.00),    at(1.82, -1.02, 0, 1.20),
                                      at(2.1, 1.2, 0.5, 1.40), at(2.009, 1.42, 0, 1.70), at(3.5, 2, 1, 1.80),
                                      at(5, 5, 5, 1.39),       at(8, 5, 5, 1.30)};
  expectSameAtoms(report.atoms, expected);
  // Counts the atoms that a rule gave a radius: the iron, CA and the first OG. The second OG
  // location also fits O* but is skipped and must not be counted.
  EXPECT_EQ(report.radiiFromTable, 3u);
  EXPECT_EQ(skipped(report, "atoms without a default radius"), 0u);
}

TEST(RadiusTable, WildcardsAndMalformedRules) {
  // A star stands for any run of characters, including none, so C* matches C. H*1 matches HB21
  // with the star taking B2, but not HB12, which ends in 2. Without a star the whole name must
  // match, apart from case.
  for (const auto& [pattern, name, match] :
       std::vector<std::tuple<const char*, const char*, bool>>{{"*", "CA", true},
                                                               {"*", "", true},
                                                               {"C*", "CA", true},
                                                               {"C*", "C", true},
                                                               {"C*", "NC", false},
                                                               {"*A", "CA", true},
                                                               {"H*1", "HB21", true},
                                                               {"H*1", "HB12", false},
                                                               {"cA", "CA", true},
                                                               {"CA", "CAB", false},
                                                               {"**", "X", true},
                                                               {"*B*", "HB2", true}})
    EXPECT_EQ(wildcardMatch(pattern, name), match) << pattern << " " << name;

  // Rules are tried from top to bottom: CA in GLY passes the first and stops at the second, and CB
  // in ALA reaches the last.
  const RadiusTable table = RadiusTable::parse("N * 1.6\n* GLY 1.9\n* * 0\n", "r.txt");
  EXPECT_EQ(*table.find("N", "ALA"), 1.6);
  EXPECT_EQ(*table.find("CA", "GLY"), 1.9);
  EXPECT_EQ(*table.find("CB", "ALA"), 0.0);  // zero radius is allowed
  // A null pointer means that no rule matches. This is why find returns a pointer: a radius of 0
  // is a valid answer and could not mark a miss.
  EXPECT_EQ(RadiusTable::parse("N * 1.6\n", "r.txt").find("C", "ALA"), nullptr);

  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : {Case{"N * 1.6\nCA 1.7\n", "Radius table line 2 of r.txt is not ATOM_NAME RESIDUE_NAME RADIUS"},
                        Case{"N * 1.6 extra\n", "Radius table line 1 of r.txt is not ATOM_NAME"},
                        Case{"\n\nN * 1,6\n", "Cannot read radius \"1,6\" at radius table line 3 of r.txt"},
                        Case{"N * nan\n", "Cannot read radius \"nan\" at radius table line 1"},
                        Case{"N * -1\n", "Negative radius -1 at radius table line 1 of r.txt"}}) {
    const std::string message = errorOf([&] { RadiusTable::parse(c.text, "r.txt"); });
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << " -> " << message;
  }
  ScratchDirectory dir;
  AtomReadOptions options;
  options.radiusFile = dir.file("missing.txt");
  // The structure itself is good, so the message can only come from the missing radius table.
  writeFile(dir.file("s.pdb"), pdbText(fixture()));
  EXPECT_EQ(errorOf([&] { readAtoms(dir.file("s.pdb"), options); }), "Cannot read file " + options.radiusFile);
}

TEST(RadiusTable, DefaultRadiiByElement) {
  // A result of -1 marks an element without a default, which makes the reader skip the atom unless
  // a rule supplies a radius. Spellings differ in case on purpose, as in ZN, cl and Ca.
  for (const auto& [element, radius] : std::vector<std::pair<const char*, double>>{{"H", 1.20},
                                                                                   {"D", 1.20},
                                                                                   {"C", 1.70},
                                                                                   {"N", 1.55},
                                                                                   {"O", 1.52},
                                                                                   {"S", 1.80},
                                                                                   {"P", 1.80},
                                                                                   {"Se", 1.90},
                                                                                   {"ZN", 1.39},
                                                                                   {"cl", 1.75},
                                                                                   {"Ca", 2.31},
                                                                                   {"Fe", -1},
                                                                                   {"X", -1},
                                                                                   {"", -1}})
    EXPECT_EQ(defaultElementRadius(element), radius) << element;
}

TEST(StructureFile, DamagedRecordsAreErrorsNamingTheLineOrAtom) {
  ScratchDirectory dir;
  const std::string good = pdbText(fixture());
  std::vector<std::string> pdbLines = lines(good);
  // Line 4 is the second atom (after HEADER and CRYST1).
  ASSERT_EQ(pdbLines[3].substr(0, 4), "ATOM");
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::string second = pdbLines[3];
  // Replacements are exactly 8 characters wide, so the columns behind them stay in place and only
  // one coordinate is damaged. The last case cuts the line at 50 characters, in the middle of the
  // z field in columns 47-54.
  const Case cases[] = {
      {second.substr(0, 30) + "   1.abc" + second.substr(38),
       "Cannot read coordinate \"1.abc\" (columns 31-38) at line 4 of "},
      {second.substr(0, 38) + "        " + second.substr(46),
       "Cannot read coordinate \"\" (columns 39-46) at line 4 of "},
      {second.substr(0, 46) + "     nan" + second.substr(54), "Non-finite coordinate at line 4 of "},
      {second.substr(0, 50), "Atom record at line 4 of "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> damaged = pdbLines;
    damaged[3] = c.line;
    std::string text;
    for (const std::string& line : damaged) text += line + "\n";
    writeFile(dir.file("bad.pdb"), text);
    const std::string message = errorOf([&] { readAtoms(dir.file("bad.pdb")); });
    // The path is known only at run time, so it is appended here to expected texts that end in "of
    // ".
    EXPECT_NE(message.find(c.expected + dir.file("bad.pdb")), std::string::npos) << c.line << " -> " << message;
  }

  std::vector<Record> records = fixture();
  // The mmCIF error names the atom by serial, name, residue, chain and number instead of by line,
  // so the expected text follows the fixture's record at index 1.
  records[1].y = "abc";
  writeFile(dir.file("bad.cif"), cifText(records));
  const std::string message = errorOf([&] { readAtoms(dir.file("bad.cif")); });
  EXPECT_EQ(message, "Missing or non-finite coordinate of atom 2 (CA SER A 1) in " + dir.file("bad.cif")) << message;

  // These lines are valid XYZR, but the .pdb name decides the format, so the reader finds no atom
  // record and must say so instead of returning an empty list.
  writeFile(dir.file("numbers.pdb"), "0 0 0 1\n1 0 0 1\n0 1 0 1\n0 0 1 1\n");
  EXPECT_NE(errorOf([&] { readAtoms(dir.file("numbers.pdb")); }).find("No atom records in " + dir.file("numbers.pdb")),
            std::string::npos);
  writeFile(dir.file("empty.cif"), "data_x\n_cell.length_a 10\n");
  EXPECT_NE(errorOf([&] { readAtoms(dir.file("empty.cif")); }).find("No atom records in"), std::string::npos);

  // Three values cannot fill rows of two columns, so the loop is a syntax error and not just a
  // file without atoms.
  writeFile(dir.file("broken.cif"), "data_x\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n1 2 3\n");
  EXPECT_NE(
      errorOf([&] { readAtoms(dir.file("broken.cif")); }).find("Cannot read mmCIF file " + dir.file("broken.cif")),
      std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Through the program

TEST(AtomInputRun, PqrWithTheXyzrRadiiGivesByteIdenticalMaps) {
  ScratchDirectory dir;
  const std::string xyzr = test::readFile(test::dataFile("1ajj.xyzr"));
  const std::string settings =
      "Grid_scale = 1.5\nBuild_epsilon_maps = true\nSave_eps_maps = true\nBuild_status_map = true\n"
      "Save_Status_map = true\nNumber_thread = 2\n";
  for (const std::string name : {"xyzr", "pqr"}) {
    // Both runs write maps of the same names, so each gets its own folder.
    const std::string folder = dir.file(name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/atoms." + name, name == "xyzr" ? xyzr : pqrFromXyzr(xyzr, false));
    writeFile(folder + "/run.prm", "XYZR_FileName = atoms." + name + "\n" + settings);
    const test::RunResult run = test::runProgram(folder, {"run.prm"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(" <<INFO>> Read 519 atoms"), std::string::npos) << run.output;
  }
  for (const std::string map : {"skin.epsmapx.txt", "skin.epsmapy.txt", "skin.epsmapz.txt", "skin.status.txt"}) {
    const std::string a = test::readFile(dir.file("xyzr/" + map));
    // Guards the comparison below: two empty files would also be equal.
    ASSERT_GT(a.size(), 1000u) << map;
    // Compares inside EXPECT_TRUE so that a difference does not print both maps into the test log.
    EXPECT_TRUE(a == test::readFile(dir.file("pqr/" + map))) << map;
  }
}

TEST(AtomInputRun, PdbRunReportsWhatItLeftOutAndBadLinesFail) {
  ScratchDirectory dir;
  writeFile(dir.file("s.pdb"), pdbText(fixture()));
  writeFile(dir.file("run.prm"), "XYZR_FileName = s.pdb\n");
  const test::RunResult run = test::runProgram(dir.path(), {"run.prm"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  // Each text is searched for anywhere in the output, so the order of the messages is not checked.
  // The warning and its remark form one string and must therefore follow each other directly.
  for (const char* line :
       {" <<INFO>> Reading s.pdb as PDB", " <<INFO>> Skipped 2 water atoms (Keep_Waters = true keeps them)",
        " <<INFO>> Skipped 1 alternate-location atoms (the first location is kept)",
        " <<INFO>> Skipped 1 atoms of models after the first",
        " <<WARNING>> Skipped 1 atoms without a default radius (element Fe)\n"
        " <<REMARK>> Give them a radius with a Radius_File rule",
        " <<INFO>> Read 7 atoms"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;

  writeFile(dir.file("atoms.xyzr"), "0 0 0 1\n1 0 0\n0 1 0 1\n0 0 1 1\n");
  writeFile(dir.file("bad.prm"), "XYZR_FileName = atoms.xyzr\n");
  const test::RunResult bad = test::runProgram(dir.path(), {"bad.prm"});
  EXPECT_EQ(bad.exitStatus, 255) << bad.output;
  EXPECT_NE(bad.output.find(" <<ERROR>> Line 2 of atoms.xyzr is not four numbers: \"1 0 0\"\n"
                            " <<REMARK>> Each line is four numbers: x y z radius"),
            std::string::npos)
      << bad.output;
  // The failed run must stop at the reading error, before it prints anything about a grid.
  EXPECT_EQ(bad.output.find("Grid is"), std::string::npos);
}

}  // namespace
}  // namespace varnelo
