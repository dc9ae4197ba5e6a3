/*
 * Drives HRAPIRequest through its request states, its merging of successive answers, its parameter
 * entries and the set-up that turns a record class into a path and a method. Answers are handed to
 * the record by direct calls, so each test decides their order. Record classes are constant
 * descriptions linked by superclass pointers; the set-up and property tests build records from
 * them, while the last test uses ready-made dictionary types. Small helpers flatten parameter
 * entries to strings so that a record's contents can be compared in one expectation.
 */
#include "HeronOpenApi_IOS/CGIParamsWrap.h"

#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "platform/graphics/Image.h"

using namespace otter;

using platform::Value;

namespace {

// Collects what the record delivers and checks, at the moment of delivery, that the record already
// reads kAnswered. A record that notified first and changed state afterwards would fail here.
class Receiver : public HRAPIRequestDelegate {
public:
    bool respondsToDidResponse() const override { return true; }
    void didResponse(const std::shared_ptr<HRAPIRequest>& record, const std::shared_ptr<APIResponse>& response) override {
        EXPECT_EQ(record->state(), HRAPIRequest::kAnswered);
        answers.push_back(response);
    }
    // One element per delivery, so its size shows whether a second or late answer got through.
    std::vector<std::shared_ptr<APIResponse>> answers;
};

std::shared_ptr<APIResponse> answer(Value::Dictionary json) {
    auto response = std::make_shared<APIResponse>();
    response->jsonResponse = std::move(json);
    return response;
}

// Each row replays its steps on a new record. In "answered", tryLoad takes the record from idle to
// loading, the first answer moves it to kAnswered and is delivered, and the second finds it no
// longer loading and is dropped, so delivered stays 1. An answer counts only while loading, and
// cancelling after the answer leaves kAnswered in place.
TEST(HRAPIRequestTest, StatesChangeOnceEach) {
    enum Step { kTryLoad, kCancel, kAnswer };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> tryLoads;  // what each tryLoad answered
        int32_t state;
        // How many answers reached the receiver, which can be fewer than the kAnswer steps.
        size_t delivered;
    } cases[] = {
        {"loaded once", {kTryLoad, kTryLoad}, {true, false}, HRAPIRequest::kLoading, 0},
        {"answered", {kTryLoad, kAnswer, kAnswer}, {true}, HRAPIRequest::kAnswered, 1},
        {"answer while idle", {kAnswer}, {}, HRAPIRequest::kIdle, 0},
        {"cancelled idle", {kCancel, kTryLoad}, {false}, HRAPIRequest::kCancelled, 0},
        {"cancelled loading", {kTryLoad, kCancel, kAnswer}, {true}, HRAPIRequest::kCancelled, 0},
        {"cancel after the answer", {kTryLoad, kAnswer, kCancel}, {true}, HRAPIRequest::kAnswered, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = std::make_shared<HRAPIRequest>("https://open.example/api", "GET");
        auto receiver = std::make_shared<Receiver>();
        // The local pointer keeps the receiver alive for the whole row, however the record holds
        // its callback.
        record->setCallback(receiver);
        std::vector<bool> tryLoads;
        for (Step step : c.steps) {
            // Only this step adds a result, so a row without kTryLoad expects an empty list.
            if (step == kTryLoad) tryLoads.push_back(record->tryLoad());
            if (step == kCancel) record->cancel();
            if (step == kAnswer) record->didResponse(nullptr, answer({{"ret", Value(0)}}));
        }
        EXPECT_EQ(tryLoads, c.tryLoads);
        EXPECT_EQ(record->state(), c.state);
        EXPECT_EQ(receiver->answers.size(), c.delivered);
    }
}

// The newest answer ends up outermost, with the previous JSON under "jsonResponse". After two
// answers the record holds step 2 wrapping step 1; the third has no entries, so it adds a level
// holding nothing but "jsonResponse". Swapping the calls would change the nesting.
TEST(HRAPIRequestTest, AnswersNestTheEarlierOnesJSON) {
    auto record = std::make_shared<HRAPIRequest>("https://open.example/api", "POST");
    record->responseProcess(answer({{"step", Value(1)}}));
    record->responseProcess(answer({{"step", Value(2)}}));
    record->responseProcess(std::make_shared<APIResponse>());  // no JSON of its own
    EXPECT_EQ(record->response()->jsonResponse,
              (Value::Dictionary{{"jsonResponse", Value(Value::Dictionary{
                                                      {"step", Value(2)},
                                                      {"jsonResponse", Value(Value::Dictionary{{"step", Value(1)}})}})}}));
}

TEST(HRAPIRequestTest, UserDataIsAlsoAnEntry) {
    HRAPIRequest record("https://open.example/api", "GET");
    auto object = std::make_shared<int>(3);
    record.setParamUserData(object);
    // Stops the test before at() below, which throws when the key is absent.
    ASSERT_EQ(record.count(), 1u);
    const auto* entry = std::get_if<std::any>(&record.params.at("userData"));
    ASSERT_TRUE(entry);
    // any_cast needs the exact stored type: the entry holds a shared_ptr<void>, and asking for
    // shared_ptr<int> would throw. Comparing addresses shows that the entry refers to the caller's
    // object.
    EXPECT_EQ(std::any_cast<std::shared_ptr<void>>(*entry).get(), object.get());
    // Null removes the entry instead of storing an empty pointer, so the count falls back to 0.
    record.setParamUserData(nullptr);
    EXPECT_EQ(record.count(), 0u);
    EXPECT_FALSE(record.paramUserData());
}

// The record's text entries (an entry of another kind reads "<other>").
std::map<std::string, std::string> texts(const HRAPIRequest& record) {
    // An ordered map keeps the comparison independent of the order in which parameters were set.
    std::map<std::string, std::string> result;
    for (const auto& [key, value] : record.params) {
        const auto* text = std::get_if<std::string>(&value);
        result[key] = text ? *text : "<other>";
    }
    return result;
}

// Gives nullopt both for a missing value and for one that isn't text, so comparing with a string
// fails in either case.
std::optional<std::string> text(const std::optional<HeronParamValue>& value) {
    if (!value) return std::nullopt;
    const auto* t = std::get_if<std::string>(&*value);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

// Record classes of two families, described as their classes declare them.
const HRRecordClass kCumuloBase{"Cumulo_BaseRequest", &HRAPIRequest::baseClass(), {},
                                [] { return std::optional<std::string>("https://cumulo.example/v1"); }};
// "plain" lacks the param_ prefix, so it is declared here yet gets no accessor.
const HRRecordClass kGetPhotoList{"Cumulo_get_photo_list_GET", &kCumuloBase,
                                  {{"param_offset"}, {"param_upload_type"}, {"plain"}}, {}};
const HRRecordClass kUploadPhoto{"Cumulo_upload_photo_GET", &kCumuloBase, {}, {}};
const HRRecordClass kDownloadPhoto{"Cumulo_download_photo_GET", &kCumuloBase, {{"param_photoid"}}, {}};
// Two levels below the family base: the path comes from its own name, while param_photoid is
// inherited from kDownloadPhoto.
const HRRecordClass kPhotoThumb{"Cumulo_get_photo_thumb_GET", &kDownloadPhoto, {{"param_size"}}, {}};
// Supplies no URL function, so records of this family have a path and a method but no apiURL.
const HRRecordClass kBlogBase{"HBlog_BaseRequest", &HRAPIRequest::baseClass(), {}, {}};
const HRRecordClass kAddBlog{"HBlog_add_t_POST", &kBlogBase, {}, {}};
// Its direct superclass is another request class, yet the prefix removed is still the family's
// "HBlog_", which leaves "add_pic_t".
const HRRecordClass kAddPicBlog{"HBlog_add_pic_t_POST", &kAddBlog, {}, {}};
const HRRecordClass kNoSuffix{"Cumulo_upload_photo", &kCumuloBase, {}, {}};
const HRRecordClass kOtherPrefix{"Album_upload_photo_GET", &kCumuloBase, {}, {}};
// The name is well formed, so the path is still derived. param_count has its first flag false and
// draws the Object failure; param_name has its second flag true and draws the @dynamic one;
// param_ok keeps the default flags and is accepted.
const HRRecordClass kBadProperties{"Cumulo_check_GET",
                                   &kCumuloBase,
                                   {{"param_count", false, false}, {"param_name", true, true}, {"param_ok"}},
                                   {}};

// The family prefix comes from the base class name: under Cumulo_BaseRequest,
// "Cumulo_upload_photo_GET" loses "Cumulo_" and "_GET", leaving path "upload_photo" and method
// "GET", and the path is joined to the base URL with a slash. A name that doesn't fit records a
// failure and leaves path and method unset, but its records keep the family's base URL.
TEST(HRAPIRequestTest, ClassSetUpDerivesPathAndMethod) {
    const struct {
        const HRRecordClass* recordClass;
        std::optional<std::string> path, method, url;
        std::vector<std::string> failures;
    } cases[] = {
        {&HRAPIRequest::baseClass(), std::nullopt, std::nullopt, std::nullopt, {}},
        {&kCumuloBase, std::nullopt, std::nullopt, "https://cumulo.example/v1", {}},
        {&kUploadPhoto, "upload_photo", "GET", "https://cumulo.example/v1/upload_photo", {}},
        {&kPhotoThumb, "get_photo_thumb", "GET", "https://cumulo.example/v1/get_photo_thumb", {}},
        {&kAddBlog, "add_t", "POST", std::nullopt, {}},
        {&kAddPicBlog, "add_pic_t", "POST", std::nullopt, {}},
        {&kNoSuffix, std::nullopt, std::nullopt, "https://cumulo.example/v1",
         {"Class name[Cumulo_upload_photo] isn't compatible with format: Cumulo_(cgi path)_(POST|GET)"}},
        {&kOtherPrefix, std::nullopt, std::nullopt, "https://cumulo.example/v1",
         {"Class name[Album_upload_photo_GET] isn't compatible with format: Cumulo_(cgi path)_(POST|GET)"}},
        {&kBadProperties, "check", "GET", "https://cumulo.example/v1/check",
         {"Property[param_count] in class[Cumulo_check_GET] should be declared as Object",
          "Property[param_name] in class[Cumulo_check_GET] should be declared with @dynamic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recordClass->name);
        // Held by reference because the address is compared below: a second call must return the
        // same object, not an equal copy.
        const auto& setUp = HRAPIRequest::classSetUp(*c.recordClass);
        EXPECT_EQ(setUp.APIPath, c.path);
        EXPECT_EQ(setUp.APIMethod, c.method);
        EXPECT_EQ(setUp.failures, c.failures);
        EXPECT_EQ(&HRAPIRequest::classSetUp(*c.recordClass), &setUp) << "set up once";
        HRAPIRequest record(*c.recordClass);
        EXPECT_EQ(record.apiURL(), c.url);
        EXPECT_EQ(record.method(), c.method);
        EXPECT_EQ(record.state(), HRAPIRequest::kIdle);
    }
}

// Three names belong to one parameter: the setter "setParam_offset:", the property "param_offset"
// and the entry "offset". The setter's result tells whether such an accessor exists, not whether a
// value was stored.
TEST(HRAPIRequestTest, ParameterPropertiesReadAndWriteTheirEntries) {
    HRAPIRequest record(kGetPhotoList);
    EXPECT_TRUE(record.setParamValue("setParam_offset:", std::string("20")));
    EXPECT_TRUE(record.setParamValue("setParam_upload_type:", std::string("raw")));
    EXPECT_EQ(texts(record), (std::map<std::string, std::string>{{"offset", "20"}, {"upload_type", "raw"}}));
    EXPECT_EQ(text(record.paramValue("param_offset")), "20");
    // Clearing succeeds as a call and removes the entry, so only "upload_type" is left.
    EXPECT_TRUE(record.setParamValue("setParam_offset:", std::nullopt));
    EXPECT_FALSE(record.paramValue("param_offset"));
    EXPECT_EQ(record.keyEnumerator(), std::vector<std::string>{"upload_type"});

    // Names without the prefix, or undeclared, have no accessors.
    EXPECT_FALSE(record.setParamValue("setPlain:", std::string("x")));
    EXPECT_FALSE(record.setParamValue("setParam_other:", std::string("x")));
    // Still 1: the two refused writes left no entry behind.
    EXPECT_EQ(record.count(), 1u);

    // Inherited parameters work on a subclass record; refused declarations don't.
    HRAPIRequest thumb(kPhotoThumb);
    EXPECT_TRUE(thumb.setParamValue("setParam_photoid:", std::string("p1")));
    EXPECT_TRUE(thumb.setParamValue("setParam_size:", std::string("s")));
    EXPECT_EQ(text(thumb.paramValue("param_photoid")), "p1");
    HRAPIRequest bad(kBadProperties);
    // A declaration refused by the set-up gets no accessor, while param_ok in the same class keeps
    // working.
    EXPECT_FALSE(bad.setParamValue("setParam_count:", std::string("1")));
    EXPECT_FALSE(bad.setParamValue("setParam_name:", std::string("n")));
    EXPECT_TRUE(bad.setParamValue("setParam_ok:", std::string("y")));
}

// These types map their own property names to the keys sent, such as ThirdSource to "third_source"
// and Image to "pic". They carry parameters only, hence no URL and no method.
TEST(HRAPIRequestTest, PlainRecordsWriteTheAPIKeys) {
    auto topic = HRAddTopicDic::dictionary();
    topic->setParamThirdSource(std::string("3"));
    topic->setParamLbs_nm(std::string("深圳"));
    EXPECT_EQ(texts(*topic), (std::map<std::string, std::string>{{"third_source", "3"}, {"lbs_nm", "深圳"}}));
    EXPECT_EQ(topic->paramThirdSource(), "3");
    EXPECT_FALSE(topic->apiURL());
    EXPECT_FALSE(topic->method());

    auto upload = HRUploadPicDic::dictionary();
    // Two by two pixels at four bytes each make the 16 bytes.
    auto picture = platform::Image::create(2, 2, std::vector<uint8_t>(16, 0));
    upload->setParamPicture(picture);
    upload->setParamMobile(std::string("1"));
    upload->setParamMobile(std::nullopt);
    // Setting the mobile number to nullopt took its entry away, so the picture alone remains; the
    // assertion also guards the dereference below.
    ASSERT_EQ(upload->count(), 1u);
    EXPECT_EQ(std::get<std::shared_ptr<const platform::Image>>(*upload->objectForKey("picture")), picture);
    upload->setParamPicture(nullptr);
    EXPECT_EQ(upload->count(), 0u);

    auto headpic = HRSetUserHeadpic::dictionary();
    headpic->setParamImage(picture);
    headpic->setParamFileName(std::string("head.png"));
    // Keys come out sorted: the image was set first but "pic" is listed second.
    EXPECT_EQ(headpic->keyEnumerator(), (std::vector<std::string>{"filename", "pic"}));

    auto story = HRSendStoryDic::dictionary();
    // A new story record isn't empty; it starts with its "act" entry filled in.
    EXPECT_EQ(texts(*story), (std::map<std::string, std::string>{{"act", "进入应用"}}));
    EXPECT_EQ(story->paramAct(), "进入应用");
    story->setParamShareUrl(std::string("https://example.com/s"));
    EXPECT_EQ(story->keyEnumerator(), (std::vector<std::string>{"act", "shareurl"}));
}

}  // namespace
