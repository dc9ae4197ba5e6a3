/*
 * Drives the V1 exchange between two apps, in which an archive is left on the general pasteboard
 * and a URL naming its pasteboard type is opened. The fixture stands up a simulated device and a
 * client bundle that declares the V1 scheme. Tests then install peer apps by their schemes, feed
 * in archives written as the peer would write them, and look at the return codes, the recorded
 * opened URLs and the pasteboard. Opened URLs, the pasteboard and the current sandbox are reached
 * through static calls, so tests clear what they are about to count. The last test covers the
 * request table, which numbers decoded requests and looks them up again.
 */
#include "HeronOpenApi_IOS/HeronApiInterface.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"
#include "platform/device/Application.h"
#include "platform/device/Pasteboard.h"
#include "platform/files/Sandbox.h"
#include "tests/HeronOpenApi_IOS/HeronV1Peer.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/TestSupport.h"

using namespace otter;
using platform::Application;
using platform::Data;
using platform::Object;
using platform::Pasteboard;
using platform::URL;

namespace {

// The identifier also decides where answers land, because their pasteboard type is the MD5 of this
// string (see answerType). Changing it moves the answers but not the URL prefix below.
constexpr const char* kIdentifier = "com.tovaran.seller";
constexpr const char* kV1Scheme = "heronapi1187430265";
// Ends at the "?", so a test can either append the expected query and compare the whole URL, or
// check that an opened URL starts with this text.
constexpr const char* kAnswerPrefix = "heronapi.otterzone.reqContent://kHeonReqContent/kHeronRespContent?";

// Fills a peer record and has it decoded into a HeronApiReq, the same way a received request comes
// about. The returned request therefore holds decoded copies of the messages, not the objects
// passed in.
std::shared_ptr<HeronApiReq> request(int64_t seq, int64_t platform,
                                     std::vector<std::shared_ptr<HeronBaseMessageObj>> messages = {}) {
    heronpeer::PeerReq peer;
    peer.nSeq = seq;
    peer.nPlatform = platform;
    peer.sAppID = "1187430265";
    peer.arrMessage = std::move(messages);
    return heronpeer::requestFrom(peer);
}

// The URL the other app opens for an archive it left under the type.
std::shared_ptr<const URL> v1URL(const std::string& path, const std::string& type) {
    return URL::create(std::string(kV1Scheme) + "://kHeonReqContent/" + path +
                       "?kPastboardName=platform.pasteboard.general&kPastboardType=" + type);
}

// A page container answering the V1 requests as told, and keeping them.
class V1Delegate : public HeronApiInterfaceDelegate {
public:
    // The first flag says whether the delegate claims to implement onHeronReq at all, the second
    // what that method returns. With takes false the request counts as refused, which is what
    // triggers an answer with code -1.
    explicit V1Delegate(bool answers, bool takes = true) : answers_(answers), takes_(takes) {}
    bool respondsToOnHeronReq() const override { return answers_; }
    bool onHeronReq(const std::shared_ptr<HeronApiReq>& req) override {
        // Recorded before the result is returned, so refused requests are counted as well as taken
        // ones.
        requests.push_back(req);
        return takes_;
    }
    std::vector<std::shared_ptr<HeronApiReq>> requests;

private:
    bool answers_, takes_;
};

// Gives each test a fresh device and a client sandbox made current for the code under test. The
// helpers read the shared state back: the answer on the pasteboard, the opened URLs in order, and
// the log file in the sandbox.
class HeronApiInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client's bundle declares its V1 scheme under "heronApiIdentifier",
        // beside another type.
        auto info = testsupport::appBundleInfo(kIdentifier, {});
        // The "otter" type comes first and has a scheme of its own, so code that took the first
        // URL type, or any declared scheme, would accept heron1187430265 URLs and fail the
        // canOpenURL test.
        info.urlTypes = {{"otter", {"heron1187430265"}}, {kHeronV1SchemeTypeName, {kV1Scheme}}};
        auto sandbox = platform::Sandbox::create((app.folder() / "client").string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        // Done after the bundle has been written, so whatever asks the current sandbox for its URL
        // types finds them. A failed ASSERT above leaves SetUp early, and gtest then skips the
        // test body.
        platform::Sandbox::setCurrent(sandbox);
        Application::clearOpenedURLs();
    }

    // The general pasteboard type of this app's answers.
    static std::string answerType() { return HeronApiUtil::md5(std::string(kIdentifier)).value(); }

    // The answer last left on the general pasteboard, decoded.
    static std::shared_ptr<HeronApiResp> answerOnPasteboard() {
        // Null when nothing lies under the type, and also when the archive decodes to something
        // other than a response. Reading leaves the data in place, so a test may call this twice
        // for one answer.
        auto data = Pasteboard::general()->dataForPasteboardType(answerType());
        return data ? std::dynamic_pointer_cast<HeronApiResp>(HeronMessageParse::unarchive(*data)) : nullptr;
    }

    static std::vector<std::string> openedURLs() {
        std::vector<std::string> out;
        for (const auto& opened : Application::openedURLs()) out.push_back(opened.url->absoluteString());
        return out;
    }

    static std::string logText() {
        // A log that does not exist yet reads as an empty string, so a search for a message in it
        // fails the test instead of breaking the helper.
        std::ifstream in(platform::Sandbox::current()->documentsDirectory() + "/OtterApi.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Constructed with the fixture object, before SetUp runs, which is why SetUp can already place
    // the client sandbox inside its folder.
    testsupport::AppOnDevice app{kIdentifier, {}};
};

TEST(HeronApiInterfaceProbeTest, AppProbesFollowTheInstalledSchemes) {
    using Schemes = std::vector<std::string>;
    struct Case {
        const char* what;
        Schemes installed;
        // Expected results for platform 0 (Otter) and platform 1 (OtterZone): first whether the
        // app is installed, then whether it takes V1 messages. The two depend on different
        // schemes, so "motterzone" alone gives zone true and zoneApi false. The look-alike row
        // shows that schemes are compared whole, since a longer name or a cut-off one matches
        // nothing.
        bool otter, zone, otterApi, zoneApi;
    } cases[] = {
        {"nothing installed", {}, false, false, false, false},
        {"the Otter app alone", {"motter", "heronapi.otter.reqContent"}, true, false, true, false},
        {"OtterZone without the V1 scheme", {"motterzone"}, false, true, false, false},
        {"OtterZone taking V1 messages", {"motterzone", "heronapi.otterzone.reqContent"}, false, true, false, true},
        {"a look-alike scheme", {"motterzone2", "heronapi.otterzone"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        // A new device for each row, so schemes installed for an earlier row cannot satisfy a
        // later one.
        testsupport::AppOnDevice device{kIdentifier, {}};
        if (!c.installed.empty()) ASSERT_TRUE(device.installApp("com.example.other", c.installed)) << c.what;
        EXPECT_EQ(HeronApiInterface::isHeronAppInstall(0), c.otter) << c.what;
        EXPECT_EQ(HeronApiInterface::isHeronAppInstall(1), c.zone) << c.what;
        EXPECT_EQ(HeronApiInterface::isHeronAppSupportHeronApi(0), c.otterApi) << c.what;
        EXPECT_EQ(HeronApiInterface::isHeronAppSupportHeronApi(1), c.zoneApi) << c.what;
        // The two calls that name OtterZone must agree with the numbered probes for platform 1.
        EXPECT_EQ(HeronApiInterface::installIphoneOtterZone(), c.zone) << c.what;
        EXPECT_EQ(HeronApiInterface::iphoneOtterZoneSupportApi(), c.zoneApi) << c.what;
        // Other platform numbers are never installed.
        for (int64_t platform : {int64_t(-1), int64_t(2), INT64_MAX}) {
            EXPECT_FALSE(HeronApiInterface::isHeronAppInstall(platform)) << c.what;
            EXPECT_FALSE(HeronApiInterface::isHeronAppSupportHeronApi(platform)) << c.what;
        }
    }
}

TEST_F(HeronApiInterfaceTest, OnlyV1UrlsOfTheDeclaredSchemeCanBeOpened) {
    // Scheme, host and path each have to match. The second row has no query and is still accepted:
    // canOpenURL does not look for the pasteboard type, whereas handleOpenURL later returns false
    // without one.
    struct Case {
        const char* url;
        bool accepted;
    } cases[] = {
        {"heronapi1187430265://kHeonReqContent/kHeronReqContent?kPastboardType=x", true},
        {"heronapi1187430265://kHeonReqContent/kHeronRespContent", true},
        // The host is spelled without the "r".
        {"heronapi1187430265://kHeronReqContent/kHeronReqContent?kPastboardType=x", false},
        {"heronapi1187430265://kHeonReqContent/kHeronOther?kPastboardType=x", false},
        {"heronapi1187430265://kHeonReqContent/?kPastboardType=x", false},
        {"heronapi1187430265://kHeonReqContent", false},
        // A scheme of another URL type, and one declared nowhere.
        {"heron1187430265://kHeonReqContent/kHeronReqContent?kPastboardType=x", false},
        {"heronapi.otterzone.reqContent://kHeonReqContent/kHeronRespContent", false},
    };
    for (const auto& c : cases) {
        auto url = URL::create(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(HeronApiInterface::canOpenURL(url, nullptr), c.accepted) << c.url;
        // Passing a delegate must not change the verdict, so each URL is tried with and without
        // one.
        EXPECT_EQ(HeronApiInterface::canOpenURL(url, std::make_shared<V1Delegate>(true)), c.accepted) << c.url;
    }
    EXPECT_FALSE(HeronApiInterface::canOpenURL(nullptr, nullptr));
}

TEST_F(HeronApiInterfaceTest, AnswersGoOnlyToAnOtterZoneAppThatTakesThem) {
    // One character over the field limit, which makes the plain message below fail its validity
    // check while its archive stays far under the size limit.
    const std::string tooLong(kHeronMaxFieldLength + 1, 'x');
    auto invalid = std::make_shared<HeronBaseMessageObj>(0);
    invalid->sName = tooLong;
    // Subclasses are not checked, so only the archive's size stops this one.
    auto huge = std::make_shared<HeronTextMessageObjV1>(std::string(kHeronMaxRespLength, 'h'));

    using Schemes = std::vector<std::string>;
    // Both schemes are needed to send: the first marks the app as installed, the second as able to
    // take V1 messages. Rows that drop one of them expect different error codes.
    const Schemes zone{"motterzone", "heronapi.otterzone.reqContent"};
    struct Case {
        const char* what;
        Schemes installed;
        std::shared_ptr<HeronApiReq> req;
        int32_t code;
        // Kept apart from the code because HeronApiSendRespOk does not imply that anything was
        // sent. The first three rows expect Ok with no URL opened and no answer on the pasteboard.
        bool opened;
    } cases[] = {
        {"no request in the answer", zone, nullptr, HeronApiSendRespOk, false},
        {"the Otter app's request", zone, request(1, kHeronPlatformOtter), HeronApiSendRespOk, false},
        {"a platform of no app", zone, request(1, 7), HeronApiSendRespOk, false},
        {"OtterZone not installed", {"heronapi.otterzone.reqContent"}, request(1, 1), HeronApiSendRespNotInstalled,
         false},
        {"OtterZone without the V1 scheme", {"motterzone"}, request(1, 1), HeronApiSendRespApiNotSupported, false},
        {"an invalid plain message", zone, request(1, 1, {invalid}), HeronApiSendRespInvalidMessage, false},
        {"an archive over 10 MiB", zone, request(1, 1, {huge}), HeronApiSendRespInvalidMessage, false},
        {"sent", zone, request(5, 1, {std::make_shared<HeronTextMessageObjV1>("hi")}), HeronApiSendRespOk, true},
    };
    for (const auto& c : cases) {
        // Installing again replaces the app's schemes.
        ASSERT_TRUE(app.installApp("com.heron.motterzone", c.installed)) << c.what;
        // The opened URLs and the pasteboard outlive a row, so both are emptied here; otherwise an
        // answer from an earlier row could pass for this one's.
        Application::clearOpenedURLs();
        Pasteboard::general()->setItems({});
        std::shared_ptr<HeronApiResp> resp;
        if (c.req) {
            resp = HeronApiResp::respFromReq(c.req);
        } else {
            // respFromReq returns null for a null request, so a response without a request has to
            // be built from a real one and then stripped.
            resp = HeronApiResp::respFromReq(request(1, 1));
            resp->objReq = nullptr;
        }
        ASSERT_TRUE(resp) << c.what;
        resp->sRetMsg = "done";
        EXPECT_EQ(HeronApiInterface::sendRespMessageToHeronApp(resp), c.code) << c.what;
        const auto opened = openedURLs();
        EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.what;
        EXPECT_EQ(answerOnPasteboard() != nullptr, c.opened) << c.what;
        // The size is tested again because the EXPECT above does not stop the row, and opened[0]
        // on an empty list would be out of range.
        if (!c.opened || opened.size() != 1) continue;
        EXPECT_EQ(opened[0], std::string(kAnswerPrefix) +
                                 "kPastboardName=platform.pasteboard.general&kPastboardType=" + answerType());
        auto back = answerOnPasteboard();
        ASSERT_TRUE(back && back->objReq);
        // respFromReq starts with code 0 and the test sets only the message, so 0 must arrive
        // unchanged. The sequence number 5 belongs to the "sent" row and shows that the answer
        // carries its own request back.
        EXPECT_EQ(back->nRetCode, 0);
        EXPECT_EQ(back->sRetMsg, "done");
        EXPECT_EQ(back->objReq->nSeq(), 5);
    }
    EXPECT_EQ(HeronApiInterface::sendRespMessageToHeronApp(nullptr), HeronApiSendRespNoResp);
    // The last row left OtterZone installed with both schemes, so this code does not come from a
    // missing app: answering a third app is reported as unsupported regardless.
    EXPECT_EQ(HeronApiInterface::sendRespMessaageToThirdApp(HeronApiResp::respFromReq(request(1, 1)), "1"),
              HeronApiSendRespApiNotSupported);
    EXPECT_FALSE(HeronApiInterface::getHeronAppInstallUrl(1));

    // Another app is opened on "heron<app id>.content".
    ASSERT_TRUE(app.installApp("com.example.third", {"heron1234.content"}));
    // Drops the URL opened by the "sent" row, so the comparison below sees just the third-app
    // calls. Of those, the one without an app id must open nothing.
    Application::clearOpenedURLs();
    HeronApiInterface::openThirdApp("1234");
    HeronApiInterface::openThirdApp(std::nullopt);
    EXPECT_EQ(openedURLs(), std::vector<std::string>{"heron1234.content://"});
}

TEST_F(HeronApiInterfaceTest, ARefusedRequestIsAnsweredWithMinusOne) {
    ASSERT_TRUE(app.installApp("com.heron.motterzone", {"motterzone", "heronapi.otterzone.reqContent"}));
    auto text = std::make_shared<HeronTextMessageObjV1>("hi");
    // Unlike request(), this archives the peer record without decoding it, giving the bytes the
    // other app would put on the pasteboard. Rows use different sequence numbers, so an answer can
    // be traced to its request.
    auto peerArchive = [&](int64_t seq, int64_t platform) {
        heronpeer::PeerReq peer;
        peer.nSeq = seq;
        peer.nPlatform = platform;
        peer.arrMessage = {text};
        return heronpeer::archiveAsPeer(Object(std::make_shared<heronpeer::PeerReq>(peer)));
    };
    auto response = HeronApiResp::respFromReq(request(4, 1));

    // None passes a null delegate, while Silent passes one that says it does not respond to
    // onHeronReq.
    enum class Delegate { None, Silent, Takes, Refuses };
    struct Case {
        const char* what;
        Data archive;
        const char* path;
        Delegate delegate;
        // The expected return of handleOpenURL, which is independent of the delegate's decision:
        // it is true for a refused request, for one nobody was asked about, and for a message
        // object that is no request. Among these rows, just the response gives false.
        bool handled;
        size_t asked;                     // requests the delegate was asked about
        std::optional<int64_t> answered;  // the nRetCode sent back
    } cases[] = {
        {"refused", peerArchive(11, 1), "kHeronReqContent", Delegate::Refuses, true, 1, -1},
        {"taken", peerArchive(12, 1), "kHeronReqContent", Delegate::Takes, true, 1, std::nullopt},
        {"a delegate that does not answer onHeronReq", peerArchive(13, 1), "kHeronReqContent", Delegate::Silent, true,
         0, std::nullopt},
        {"no delegate", peerArchive(14, 1), "kHeronReqContent", Delegate::None, true, 0, std::nullopt},
        // Refused, but the Otter app cannot be answered.
        {"the Otter app's request refused", peerArchive(15, 0), "kHeronReqContent", Delegate::Refuses, true, 1,
         std::nullopt},
        // Responses are not delivered; another V1 object is taken.
        {"a response", HeronMessagePack::dataWithHeronReqMessage(response).value(), "kHeronRespContent",
         Delegate::Refuses, false, 0, std::nullopt},
        {"a message object", heronpeer::archiveAsPeer(Object(text)), "kHeronReqContent", Delegate::Refuses, true, 0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Application::clearOpenedURLs();
        Pasteboard::general()->setData(c.archive, "peertype");
        // Silent also gets takes = false. If it were asked by mistake it would refuse, and both
        // the request count and an unexpected opened URL would show it.
        std::shared_ptr<V1Delegate> delegate;
        if (c.delegate != Delegate::None)
            delegate = std::make_shared<V1Delegate>(c.delegate != Delegate::Silent, c.delegate == Delegate::Takes);
        EXPECT_EQ(HeronApiInterface::handleOpenURL(v1URL(c.path, "peertype"), delegate), c.handled) << c.what;
        // Read once.
        EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType("peertype")) << c.what;
        if (delegate) EXPECT_EQ(delegate->requests.size(), c.asked) << c.what;
        const auto opened = openedURLs();
        // An ASSERT, since the code below indexes the first URL. Rows with no expected answer must
        // have opened nothing, and they end at the continue.
        ASSERT_EQ(opened.size(), c.answered ? 1u : 0u) << c.what;
        if (!c.answered) continue;
        EXPECT_EQ(opened[0].rfind(kAnswerPrefix, 0), 0u) << opened[0];
        auto back = answerOnPasteboard();
        ASSERT_TRUE(back && back->objReq) << c.what;
        EXPECT_EQ(back->nRetCode, *c.answered);
        // 11 is the sequence number of the "refused" row, the one row that expects an answer.
        EXPECT_EQ(back->objReq->nSeq(), 11);
    }
}

// The general pasteboard is open to every app: an archive holding anything
// but property-list values and the V1 records reads as nothing, is logged,
// and its URL is not taken.
TEST_F(HeronApiInterfaceTest, ArchivesOutsideTheAllowListAreNotTaken) {
    ASSERT_TRUE(app.installApp("com.heron.motterzone", {"motterzone", "heronapi.otterzone.reqContent"}));
    heronpeer::PeerReq peer;
    peer.nSeq = 3;
    peer.nPlatform = 1;
    peer.arrMessage = {std::make_shared<HeronTextMessageObjV1>("hi")};
    // Both archives come from this one. The foreign variant differs by a class renamed inside the
    // bytes, so a rejection can be put down to the class and not to a malformed archive.
    const Data good = heronpeer::archiveAsPeer(Object(std::make_shared<heronpeer::PeerReq>(peer)));
    // A class of this app that is no V1 record, in place of the text message.
    const Data foreign = heronpeer::renameClass(good, "HeronTextMessageObjV1", "APIResponse", {"APIResponse"});

    // A refusing delegate makes a decoded request visible twice, as an entry in requests and as an
    // opened answer URL. Both must stay empty for the foreign archive.
    auto delegate = std::make_shared<V1Delegate>(true, false);
    Pasteboard::general()->setData(foreign, "t1");
    EXPECT_FALSE(HeronApiInterface::handleOpenURL(v1URL("kHeronReqContent", "t1"), delegate));
    EXPECT_TRUE(delegate->requests.empty());
    EXPECT_TRUE(openedURLs().empty());
    EXPECT_NE(logText().find("exception 序列化对象的时候出错"), std::string::npos);
    // The rejected archive has been removed from the pasteboard too, so it cannot be read a second
    // time.
    EXPECT_FALSE(Pasteboard::general()->dataForPasteboardType("t1"));

    // The same request with its own classes is taken (and refused).
    Pasteboard::general()->setData(good, "t1");
    EXPECT_TRUE(HeronApiInterface::handleOpenURL(v1URL("kHeronReqContent", "t1"), delegate));
    // The delegate is the one used for the foreign archive, so a total of 1 also confirms that the
    // earlier call did not reach it.
    EXPECT_EQ(delegate->requests.size(), 1u);
    EXPECT_EQ(openedURLs().size(), 1u);
    // Nothing on the pasteboard, or no pasteboard type in the URL.
    EXPECT_FALSE(HeronApiInterface::handleOpenURL(v1URL("kHeronReqContent", "t1"), delegate));
    EXPECT_FALSE(HeronApiInterface::handleOpenURL(
        URL::create(std::string(kV1Scheme) + "://kHeonReqContent/kHeronReqContent"), delegate));
    EXPECT_FALSE(HeronApiInterface::handleOpenURL(nullptr, delegate));
}

TEST_F(HeronApiInterfaceTest, PythonReadsTheAnswerArchive) {
    if (!testsupport::pythonPlistAvailable()) GTEST_SKIP() << "python3 with plistlib is not available";
    ASSERT_TRUE(app.installApp("com.heron.motterzone", {"motterzone", "heronapi.otterzone.reqContent"}));
    auto resp = HeronApiResp::respFromReq(request(21, 1, {std::make_shared<HeronTextMessageObjV1>("你好")}));
    resp->nRetCode = -1;
    resp->sRetMsg = "refused";
    ASSERT_EQ(HeronApiInterface::sendRespMessageToHeronApp(resp), HeronApiSendRespOk);
    auto data = Pasteboard::general()->dataForPasteboardType(answerType());
    ASSERT_TRUE(data);
    const std::string path = (app.folder() / "answer.plist").string();
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Python opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());

    // In a keyed archive, strings and nested objects are references into $objects, which get()
    // resolves by index, while integers such as nRetCode and nSeq sit inline. The root is stored
    // under the key "object" here. The script has no imports, so it relies on runPython to supply
    // sys and plistlib.
    auto result = testsupport::runPython(R"PY(
a = plistlib.load(open(sys.argv[1], 'rb'))
objs = a['$objects']
def get(ref): return objs[ref.data]
def cls(o): return get(o['$class'])['$classname']
resp = get(a['$top']['object'])
req = get(resp['objReq'])
msg = get(get(req['arrMessage'])['NS.objects'][0])
print(cls(resp), resp['nRetCode'], get(resp['sRetMsg']), cls(req), req['nSeq'], req['nPlatform'])
print(cls(msg), get(msg['sText']))
)PY",
                                         {path});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "HeronApiResp -1 refused HeronApiReq 21 1\nHeronTextMessageObjV1 你好\n");
}

// The request table is one per process, and its entries and numbers stay
// for the process: each case of this suite runs in a process of its own, so
// the table starts empty.
TOVARAN_EACH_CASE_APART(HeronReqMgrTest);

// Entries are matched by sequence number and platform, not by object identity. If first is 1, the
// numbers run: a 1, b 2, aOtter 3, a added again 4, b added again 5. Each step below depends on
// the numbers handed out before it, so reordering the calls changes the expected values.
TEST(HeronReqMgrTest, RequestsAreNumberedOnceAndNumbersAreNeverReused) {
    registerHeronApiObjectClasses();
    auto& table = HeronReqMgr::instance();
    EXPECT_EQ(&table, &HeronReqMgr::instance());
    EXPECT_EQ(table.seqFromReq(nullptr), -1);
    // A null request gets -1 and takes no entry, as the count of 3 further down confirms.
    EXPECT_EQ(table.addReq(nullptr), -1);

    auto image = std::make_shared<HeronImageMessageObjV1>(std::optional<std::string>("http://a/b.png"));
    auto audio = std::make_shared<HeronAudioMessageObjV1>("http://a/b.mp3");
    auto video = std::make_shared<HeronVideoMessageV1>(std::optional<std::string>("http://a/b.mp4"), 0);
    auto both = std::make_shared<HeronImageAndVideoMessageObjV1>(std::nullopt, "http://a/c.mp4");
    auto a = request(1, 1, {image, audio, video, both});
    auto b = request(2, 1, {std::make_shared<HeronTextMessageObjV1>("t")});
    auto aAgain = request(1, 1);  // another object with the same seq and platform
    auto aOtter = request(1, 0);

    const int64_t first = table.addReq(a);
    EXPECT_GE(first, 1);
    EXPECT_EQ(table.seqFromReq(a), first);
    EXPECT_EQ(table.seqFromReq(aAgain), first);
    // b has not been added yet: seqFromReq enters an unknown request itself and returns its new
    // number. For the known a and aAgain it returned the existing one.
    const int64_t second = table.seqFromReq(b);
    const int64_t third = table.addReq(aOtter);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);
    EXPECT_EQ(table.count(), 3u);
    // The table still holds a itself; looking up the equal aAgain did not replace it.
    EXPECT_EQ(table.reqFromSeq(first), a);
    EXPECT_EQ(table.reqFromSeq(second), b);

    // Removal frees the entry, not the number.
    table.rmReq(aAgain);
    // The entry was removed through aAgain, a different object from a, because removal matches on
    // sequence number and platform as well.
    EXPECT_FALSE(table.reqFromSeq(first));
    EXPECT_EQ(table.reqFromSeq(second), b);
    const int64_t fourth = table.addReq(a);
    EXPECT_EQ(fourth, first + 3);
    table.rmSeq(second);
    EXPECT_FALSE(table.reqFromSeq(second));
    EXPECT_EQ(table.addReq(b), first + 4);
    table.rmSeq(-1);
    table.rmSeq(0);
    table.rmReq(nullptr);
    // The numbers -1 and 0 and the null request removed nothing. What remains is aOtter, a under
    // its fourth number and b under its fifth.
    EXPECT_EQ(table.count(), 3u);

    auto resp = table.respFromSeq(fourth);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->objReq, a);
    EXPECT_EQ(resp->nRetCode, 0);
    // Covers zero, a negative number, a number that was issued and then removed, and one not
    // issued yet. Look-ups on these give an empty result and leave the table usable.
    for (int64_t missing : {int64_t(0), int64_t(-3), first, first + 100}) {
        EXPECT_FALSE(table.reqFromSeq(missing)) << missing;
        EXPECT_FALSE(table.respFromSeq(missing)) << missing;
        EXPECT_FALSE(table.heronMessageObjFromSeq(missing)) << missing;
        EXPECT_FALSE(table.heronMessageObjFromMessageClass<HeronBaseMessageObj>(missing)) << missing;
        EXPECT_FALSE(table.heronMessageObjFromMessageType(missing, 1)) << missing;
        EXPECT_FALSE(table.isContainMessageClss<HeronBaseMessageObj>(missing)) << missing;
    }

    // Message look-ups by class (or subclass) and by type.
    EXPECT_EQ(table.heronMessageObjFromSeq(fourth)->size(), 4u);
    EXPECT_EQ(table.heronMessageObjFromMessageClass<HeronBaseMessageObj>(fourth)->size(), 4u);
    EXPECT_EQ(table.heronMessageObjFromMessageClass<HeronVideoMessageV1>(fourth)->size(), 1u);
    // An existing request without a match gives an empty list, whereas a missing request gives no
    // list at all. Callers have to tell the two apart before dereferencing.
    EXPECT_EQ(table.heronMessageObjFromMessageClass<HeronTextMessageObjV1>(fourth)->size(), 0u);
    struct TypeCase {
        uint64_t type;
        // No value means that the look-up itself returns nothing, which is different from a list
        // of size 0. Types 1 and 2 find the image and the audio message. Types 0, 3 and 4 give no
        // value, although the request also holds a video and a combined message.
        std::optional<size_t> found;
    } types[] = {{0, std::nullopt}, {1, 1}, {2, 1}, {3, std::nullopt}, {4, std::nullopt}};
    for (const auto& t : types) {
        auto found = table.heronMessageObjFromMessageType(fourth, t.type);
        EXPECT_EQ(found ? std::optional<size_t>(found->size()) : std::nullopt, t.found) << t.type;
        EXPECT_EQ(table.isContainMessageType(fourth, t.type), t.found.value_or(0) > 0) << t.type;
    }
    // The request was decoded, so its messages are copies of those above.
    auto foundImage =
        std::dynamic_pointer_cast<HeronImageMessageObjV1>((*table.heronMessageObjFromMessageType(fourth, 1))[0]);
    ASSERT_TRUE(foundImage);
    EXPECT_EQ(foundImage->sUrl, "http://a/b.png");
    auto foundAudio =
        std::dynamic_pointer_cast<HeronAudioMessageObjV1>((*table.heronMessageObjFromMessageType(fourth, 2))[0]);
    ASSERT_TRUE(foundAudio);
    EXPECT_EQ(foundAudio->sUrl, "http://a/b.mp3");
    EXPECT_TRUE(table.isContainMessageClss<HeronImageAndVideoMessageObjV1>(fourth));
    EXPECT_FALSE(table.isContainMessageClss<HeronTextMessageObjV1>(fourth));
    // first + 4 is b's second entry, which holds one text message, so look-ups there must not see
    // the messages of a.
    EXPECT_FALSE(table.isContainMessageType(first + 4, 1));
    EXPECT_TRUE(table.isContainMessageClss<HeronTextMessageObjV1>(first + 4));
}

}  // namespace
