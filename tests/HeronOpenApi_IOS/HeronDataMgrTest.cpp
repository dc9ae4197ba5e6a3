/*
 * Exercises the shared store that hands out a string key for each archivable object, from adding
 * and lookup through sizing, pasteboard copy and removal. The store is a process-wide singleton,
 * so the fixture empties it before and after each test; otherwise the exact numbers in the
 * expected keys would depend on which tests ran earlier. A key joins the object's class name and a
 * number, and later calls name the entry by that key or by the object itself.
 */
#include "HeronOpenApi_IOS/internal/HeronDataMgr.h"

#include <gtest/gtest.h>

#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "platform/device/Pasteboard.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;
using platform::Pasteboard;

namespace {

// Not registered for archiving.
struct Unarchivable : platform::Coding {
    void encodeWithCoder(platform::KeyedArchiver&) const override {}
};

class HeronDataMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registration comes before any add, because the store refuses an object that cannot be
        // archived, as the Unarchivable case expects.
        registerHeronApiObjectClasses();
        mgr.removeAllObject();
    }
    void TearDown() override { mgr.removeAllObject(); }

    HeronDataMgr& mgr = HeronDataMgr::getInstance();
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

TEST_F(HeronDataMgrTest, KeysNeverReuseALiveEntry) {
    auto first = std::make_shared<HeronTextMessageObjV1>("1");
    auto second = std::make_shared<HeronTextMessageObjV1>("2");
    auto third = std::make_shared<HeronTextMessageObjV1>("3");
    EXPECT_EQ(mgr.addObjectInDataMgr(first), "HeronTextMessageObjV1_0");
    EXPECT_EQ(mgr.addObjectInDataMgr(second), "HeronTextMessageObjV1_1");
    EXPECT_EQ(mgr.addObjectInDataMgr(std::make_shared<HeronAudioMessageObjV1>()), "HeronAudioMessageObjV1_0");
    EXPECT_TRUE(mgr.removeKeyFromDataMgr("HeronTextMessageObjV1_0"));
    // The count is 1 again, but "_1" is live: the third takes a free number.
    EXPECT_EQ(mgr.addObjectInDataMgr(third), "HeronTextMessageObjV1_2");
    // Shared pointers compare by address, so a match means the store returned the very object that
    // was added, not a decoded copy.
    EXPECT_EQ(mgr.objByKey("HeronTextMessageObjV1_1"), second);
    EXPECT_EQ(mgr.objByKey("HeronTextMessageObjV1_2"), third);
    EXPECT_FALSE(mgr.objByKey("HeronTextMessageObjV1_0"));

    EXPECT_FALSE(mgr.addObjectInDataMgr(nullptr));
    EXPECT_FALSE(mgr.addObjectInDataMgr(std::make_shared<Unarchivable>()));

    // The flag matters to removal alone: a key with text before its underscore, such as
    // "Missing_0", reports success even with no entry behind it, while "_0" is refused. Lookup,
    // size and pasteboard copy fail for all five.
    struct Case {
        const char* key;
        bool wellFormed;
    } keys[] = {{"_0", false}, {"nounderscore", false}, {"", false}, {"Missing_0", true}, {"HeronTextMessageObjV1_9", true}};
    for (const auto& c : keys) {
        EXPECT_FALSE(mgr.objByKey(c.key)) << c.key;
        EXPECT_EQ(mgr.objSize(c.key), 0u) << c.key;
        EXPECT_FALSE(mgr.addObjectInPastboard(c.key)) << c.key;
        EXPECT_EQ(mgr.removeKeyFromDataMgr(c.key), c.wellFormed) << c.key;
    }
    EXPECT_EQ(mgr.objByKey("HeronTextMessageObjV1_1"), second);
}

TEST_F(HeronDataMgrTest, RemovingByObjectAndAllRemovesWhatItNames) {
    auto kept = std::make_shared<HeronTextMessageObjV1>("kept");
    auto gone = std::make_shared<HeronTextMessageObjV1>("gone");
    auto keptKey = mgr.addObjectInDataMgr(kept).value();
    auto goneKey = mgr.addObjectInDataMgr(gone).value();
    // Adding the same object twice gives it two entries, and one removal by object must drop both.
    auto goneAgain = mgr.addObjectInDataMgr(gone).value();
    EXPECT_TRUE(mgr.removeObjectFromDataMgr(gone));
    EXPECT_FALSE(mgr.objByKey(goneKey));
    EXPECT_FALSE(mgr.objByKey(goneAgain));
    EXPECT_EQ(mgr.objByKey(keptKey), kept);
    EXPECT_TRUE(mgr.removeAllObject());
    EXPECT_FALSE(mgr.objByKey(keptKey));
    EXPECT_TRUE(mgr.dataDic.empty());
}

TEST_F(HeronDataMgrTest, SizeAndPasteboardCopyAreTheEntrysArchive) {
    auto video = std::make_shared<HeronVideoMessageV1>("https://v.example/m.mp4", 2);
    const std::string key = mgr.addObjectInDataMgr(video).value();
    const auto archive = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(video)).value();
    EXPECT_EQ(mgr.objSize(key), archive.size());

    const auto type = mgr.addObjectInPastboard(key);
    // The pasteboard type is a fixed prefix followed directly by the key, with no separator. The
    // assertion must stop the test on a mismatch, since the type is dereferenced next.
    ASSERT_EQ(type, "com.heron.otterapi.data" + key);
    auto bytes = Pasteboard::general()->dataForPasteboardType(*type);
    ASSERT_TRUE(bytes);
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<HeronVideoMessageV1>(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sUrl, video->sUrl);
    EXPECT_EQ(back->nType(), 2);
}

}  // namespace
