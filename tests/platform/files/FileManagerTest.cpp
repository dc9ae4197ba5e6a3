/*
 * Tests file operations against real files in a temporary folder, covering both the result on disk
 * and the error reported. Helpers build the input files by another route than the FileManager
 * calls under test and compare errors by domain, code and path. Most tests run the successful case
 * first, then reuse one Error across failing calls and check that a failure left the existing
 * files alone. Error codes depend on the operation, so the same missing file is reported
 * differently by reading and by changing calls.
 */
#include "platform/files/FileManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "platform/core/Files.h"
#include "tests/support/TestSupport.h"

using platform::Data;
using platform::Date;
using platform::Error;
using platform::FileAttributes;
using platform::FileManager;
namespace FoundationError = platform::FoundationError;

namespace {

// Paths in the tests are relative to a temporary folder that each test gets for itself, so a
// file's absence can be relied on.
class FileManagerTest : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }
    // Makes the parent folders first, so tests can name nested files directly. The assertion ends
    // this helper alone; the calling test goes on with a recorded failure.
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(path(relative), platform::dataFromString(text)));
    }
    // A missing file gives a marker text instead of an empty optional, so a comparison fails with
    // a readable message and nothing is dereferenced.
    std::string read(const std::string& relative) const {
        auto data = fm.contentsAtPath(path(relative));
        return data ? platform::stringFromData(*data) : "<missing>";
    }
    // The error names the file it is about.
    static void expectError(const Error& e, int64_t code, const std::string& about) {
        EXPECT_EQ(e.domain, platform::kFoundationErrorDomain);
        EXPECT_EQ(e.code, code) << e.description();
        EXPECT_EQ(e.userInfo.at(platform::kFilePathErrorKey), platform::Value(about));
    }

    testsupport::TempDir tmp;
    FileManager& fm = FileManager::defaultManager();
};

TEST_F(FileManagerTest, CreatesFoldersAndReportsWhatIsInTheWay) {
    const std::string deep = path("a/b/c");
    bool isDir = false;
    ASSERT_TRUE(fm.createDirectoryAtPath(deep, true));
    EXPECT_TRUE(fm.fileExistsAtPath(deep, &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_TRUE(fm.createDirectoryAtPath(deep, true)) << "an existing folder is success with intermediates";

    Error e;
    // Without intermediates an existing folder is an error, while the same call with them has just
    // succeeded.
    EXPECT_FALSE(fm.createDirectoryAtPath(deep, false, &e));
    expectError(e, FoundationError::FileWriteFileExists, deep);
    // The missing folder is x, but the error must name the path that was asked for, x/y. The check
    // after it shows that x wasn't made along the way.
    EXPECT_FALSE(fm.createDirectoryAtPath(path("x/y"), false, &e));
    expectError(e, FoundationError::FileNoSuchFile, path("x/y"));
    EXPECT_FALSE(fm.fileExistsAtPath(path("x")));

    write("file", "data");
    // The leniency towards existing folders doesn't extend to a regular file of that name: both
    // modes must refuse.
    for (bool intermediates : {true, false}) {
        EXPECT_FALSE(fm.createDirectoryAtPath(path("file"), intermediates, &e));
        EXPECT_EQ(e.code, FoundationError::FileWriteFileExists);
    }
    // A file where a parent should be.
    EXPECT_FALSE(fm.createDirectoryAtPath(path("file/sub"), true, &e));
    // Just the domain is checked here, which leaves the exact code for a file in the parent's
    // place open.
    EXPECT_EQ(e.domain, platform::kFoundationErrorDomain);
    EXPECT_TRUE(fm.fileExistsAtPath(path("file"), &isDir));
    EXPECT_FALSE(isDir);
}

TEST_F(FileManagerTest, RemovesWholeTreesAndLinksButNotTheirTargets) {
    write("tree/one.txt", "1");
    write("tree/sub/two.txt", "2");
    write("kept/three.txt", "3");
    // This link sits inside the tree and points out of it. A removal that followed links would
    // delete kept/three.txt, which is read back below.
    ASSERT_EQ(::symlink(path("kept").c_str(), path("tree/link").c_str()), 0);
    ASSERT_EQ(::symlink(path("kept").c_str(), path("link").c_str()), 0);

    EXPECT_TRUE(fm.removeItemAtPath(path("tree")));
    EXPECT_FALSE(fm.fileExistsAtPath(path("tree")));
    // Here the link is itself the path to remove; again the link goes and its target stays.
    EXPECT_TRUE(fm.removeItemAtPath(path("link")));
    EXPECT_EQ(read("kept/three.txt"), "3");

    Error e;
    EXPECT_FALSE(fm.removeItemAtPath(path("tree"), &e));
    expectError(e, FoundationError::FileNoSuchFile, path("tree"));
    // The system's own error is kept beneath the general one, so callers can still see the cause.
    ASSERT_TRUE(e.underlyingError);
    EXPECT_EQ(e.underlyingError->domain, platform::kPOSIXErrorDomain);
}

TEST_F(FileManagerTest, ListsEntriesAndSubpaths) {
    // The files are created out of order and one is hidden, so the expected lists prove both the
    // sorting and that dot files are included.
    write("d/b.txt", "");
    write("d/.hidden", "");
    write("d/a/inner.txt", "");
    write("d/a/deeper/x", "");

    auto names = fm.contentsOfDirectoryAtPath(path("d"));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b.txt"}));

    auto subpaths = fm.subpathsOfDirectoryAtPath(path("d"));
    ASSERT_TRUE(subpaths);
    // Subpaths are relative to the listed folder, go down through each level and include the
    // folders themselves, each ahead of its contents.
    EXPECT_EQ(*subpaths, (std::vector<std::string>{".hidden", "a", "a/deeper", "a/deeper/x", "a/inner.txt", "b.txt"}));

    Error e;
    EXPECT_FALSE(fm.contentsOfDirectoryAtPath(path("missing"), &e));
    expectError(e, FoundationError::FileReadNoSuchFile, path("missing"));
    // A path that exists but isn't a folder gets a different code from one that doesn't exist.
    EXPECT_FALSE(fm.contentsOfDirectoryAtPath(path("d/b.txt"), &e));
    EXPECT_EQ(e.code, FoundationError::FileReadUnknown);
    EXPECT_FALSE(fm.subpathsOfDirectoryAtPath(path("missing")));
}

TEST_F(FileManagerTest, AttributesGiveTypeSizeAndDates) {
    // time() counts whole seconds, so two seconds of slack keep rounding from making the new file
    // look older than the test.
    const double before = double(std::time(nullptr)) - 2;
    write("f.bin", "hello");
    auto attrs = fm.attributesOfItemAtPath(path("f.bin"));
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->type, FileAttributes::Type::Regular);
    EXPECT_EQ(attrs->size, 5u);
    EXPECT_EQ(attrs->posixPermissions, 0644u);
    EXPECT_GE(attrs->modificationDate.timeIntervalSince1970(), before);
    EXPECT_LE(attrs->creationDate, attrs->modificationDate);

    // Back to a day after the reference date, to the microsecond.
    const Date old{86400.25};
    // 86400.25 is one day and a quarter of a second after the reference date. The fraction would
    // be lost if dates were stored in whole seconds.
    ASSERT_TRUE(fm.setModificationDate(path("f.bin"), old));
    attrs = fm.attributesOfItemAtPath(path("f.bin"));
    ASSERT_TRUE(attrs);
    EXPECT_NEAR(attrs->modificationDate.timeIntervalSinceReferenceDate, old.timeIntervalSinceReferenceDate, 1e-6);
    // The file was really made moments ago, long after its new modification date, so the creation
    // date reported must be brought back to match.
    EXPECT_LE(attrs->creationDate, attrs->modificationDate) << "creation never after modification";

    auto dir = fm.attributesOfItemAtPath(tmp.path().string());
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, FileAttributes::Type::Directory);

    ASSERT_EQ(::symlink(path("f.bin").c_str(), path("link").c_str()), 0);
    auto link = fm.attributesOfItemAtPath(path("link"));
    ASSERT_TRUE(link);
    // The link points to a regular file, so a lookup that followed it would report Regular.
    EXPECT_EQ(link->type, FileAttributes::Type::SymbolicLink);

    Error e;
    EXPECT_FALSE(fm.attributesOfItemAtPath(path("missing"), &e));
    expectError(e, FoundationError::FileReadNoSuchFile, path("missing"));
    // Setting a date is a change, so a missing file gives FileNoSuchFile here and not the
    // FileReadNoSuchFile that reading attributes gave.
    EXPECT_FALSE(fm.setModificationDate(path("missing"), old, &e));
    EXPECT_EQ(e.code, FoundationError::FileNoSuchFile);
}

TEST_F(FileManagerTest, CopiesFilesAndTreesWithoutReplacing) {
    write("src/a.txt", "A");
    write("src/sub/b.txt", "B");
    // An old date makes the later check meaningful: a copy that took the current time would be far
    // from 1000.
    ASSERT_TRUE(fm.setModificationDate(path("src/a.txt"), Date{1000}));

    ASSERT_TRUE(fm.copyItemAtPath(path("src"), path("copy")));
    EXPECT_EQ(read("copy/a.txt"), "A");
    EXPECT_EQ(read("copy/sub/b.txt"), "B");
    EXPECT_EQ(read("src/a.txt"), "A");
    auto attrs = fm.attributesOfItemAtPath(path("copy/a.txt"));
    ASSERT_TRUE(attrs);
    EXPECT_NEAR(attrs->modificationDate.timeIntervalSinceReferenceDate, 1000, 1e-6) << "dates travel with the copy";

    ASSERT_TRUE(fm.copyItemAtPath(path("src/a.txt"), path("single.txt")));
    EXPECT_EQ(read("single.txt"), "A");

    Error e;
    write("taken.txt", "mine");
    EXPECT_FALSE(fm.copyItemAtPath(path("src/a.txt"), path("taken.txt"), &e));
    // The error names whichever path is at fault: the destination when it is taken, the source
    // when it is missing.
    expectError(e, FoundationError::FileWriteFileExists, path("taken.txt"));
    EXPECT_EQ(read("taken.txt"), "mine");
    EXPECT_FALSE(fm.copyItemAtPath(path("nothing"), path("x"), &e));
    expectError(e, FoundationError::FileReadNoSuchFile, path("nothing"));
    // Copying doesn't make missing parent folders, and a failed attempt must not leave part of
    // them behind.
    EXPECT_FALSE(fm.copyItemAtPath(path("src/a.txt"), path("no/such/folder/a.txt"), &e));
    EXPECT_EQ(e.code, FoundationError::FileNoSuchFile);
    EXPECT_FALSE(fm.fileExistsAtPath(path("no")));
    // The destination lies inside the source, so a plain recursive copy could go on meeting its
    // own output.
    EXPECT_FALSE(fm.copyItemAtPath(path("src"), path("src/sub/again"), &e)) << "not into itself";
    EXPECT_FALSE(fm.fileExistsAtPath(path("src/sub/again")));
}

TEST_F(FileManagerTest, MovesWithoutReplacing) {
    write("from/a.txt", "A");
    ASSERT_TRUE(fm.moveItemAtPath(path("from"), path("to")));
    EXPECT_FALSE(fm.fileExistsAtPath(path("from")));
    EXPECT_EQ(read("to/a.txt"), "A");

    Error e;
    write("other.txt", "O");
    // The move is refused because the destination exists. Both files must keep their contents,
    // since a rename at system level would replace the target silently.
    EXPECT_FALSE(fm.moveItemAtPath(path("other.txt"), path("to/a.txt"), &e));
    expectError(e, FoundationError::FileWriteFileExists, path("to/a.txt"));
    EXPECT_EQ(read("to/a.txt"), "A");
    EXPECT_EQ(read("other.txt"), "O");
    EXPECT_FALSE(fm.moveItemAtPath(path("gone"), path("x"), &e));
    // A missing source is FileNoSuchFile for a move, whereas copyItemAtPath reports
    // FileReadNoSuchFile.
    expectError(e, FoundationError::FileNoSuchFile, path("gone"));
}

TEST_F(FileManagerTest, WritesDataAtomicallyOrInPlace) {
    // Both ways of writing must meet the same expectations for results and errors.
    for (bool atomically : {true, false}) {
        SCOPED_TRACE(atomically ? "atomically" : "in place");
        // A new folder for each pass, so the listing below can't see files from the other mode.
        testsupport::TempDir dir;
        const std::string file = (dir.path() / "out.bin").string();
        ASSERT_TRUE(fm.writeData(platform::dataFromString("first, longer"), file, atomically));
        // The second text is shorter on purpose. Writing "second" over "first, longer" without
        // cutting the file would leave "second longer".
        ASSERT_TRUE(fm.writeData(platform::dataFromString("second"), file, atomically));
        EXPECT_EQ(platform::stringFromData(*fm.contentsAtPath(file)), "second");
        // Nothing else is left in the folder.
        EXPECT_EQ(*fm.contentsOfDirectoryAtPath(dir.path().string()), std::vector<std::string>{"out.bin"});

        Error e;
        const std::string nowhere = (dir.path() / "missing" / "out.bin").string();
        // The parent folder is what's missing, yet the error names the file that was to be
        // written.
        EXPECT_FALSE(fm.writeData({}, nowhere, atomically, &e));
        expectError(e, FoundationError::FileNoSuchFile, nowhere);
    }
    EXPECT_TRUE(fm.createFileAtPath(path("empty"), {}));
    // An empty file gives empty data, which is a value; a missing file gives no value at all.
    // Callers can tell the two apart.
    EXPECT_EQ(fm.contentsAtPath(path("empty")), Data{});
    EXPECT_FALSE(fm.contentsAtPath(path("missing")));
}

// Each call that takes a path must turn down an empty one by its return value, without throwing.
TEST_F(FileManagerTest, EmptyPathsAreErrorsNotCrashes) {
    Error e;
    EXPECT_FALSE(fm.fileExistsAtPath(""));
    EXPECT_FALSE(fm.createDirectoryAtPath("", true, &e));
    EXPECT_FALSE(fm.removeItemAtPath("", &e));
    EXPECT_FALSE(fm.contentsOfDirectoryAtPath("", &e));
    EXPECT_FALSE(fm.attributesOfItemAtPath("", &e));
    EXPECT_FALSE(fm.copyItemAtPath("", path("x"), &e));
    EXPECT_FALSE(fm.moveItemAtPath("", path("x"), &e));
    EXPECT_FALSE(fm.writeData({}, "", true, &e));
    EXPECT_FALSE(fm.setModificationDate("", Date{}, &e));
    // The same Error is passed along the whole series, so this looks at what the last failing call
    // left in it.
    EXPECT_EQ(e.domain, platform::kFoundationErrorDomain);
}

}  // namespace
