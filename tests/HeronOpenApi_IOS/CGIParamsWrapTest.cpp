#include "HeronOpenApi_IOS/CGIParamsWrap.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <vector>

#include "HeronOpenApi_IOS/APIResponse.h"

using namespace otter;

using platform::Value;

namespace {

class Receiver : public HRAPIRequestDelegate {
public:
    bool respondsToDidResponse() const override { return true; }
    void didResponse(const std::shared_ptr<HRAPIRequest>& record, const std::shared_ptr<APIResponse>& response) override {
        EXPECT_EQ(record->state(), HRAPIRequest::kAnswered);
        answers.push_back(response);
    }
    std::vector<std::shared_ptr<APIResponse>> answers;
};

std::shared_ptr<APIResponse> answer(Value::Dictionary json) {
    auto response = std::make_shared<APIResponse>();
    response->jsonResponse = std::move(json);
    return response;
}

TEST(HRAPIRequestTest, StatesChangeOnceEach) {
    enum Step { kTryLoad, kCancel, kAnswer };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> tryLoads;  // what each tryLoad answered
        int32_t state;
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
        record->setCallback(receiver);
        std::vector<bool> tryLoads;
        for (Step step : c.steps) {
            if (step == kTryLoad) tryLoads.push_back(record->tryLoad());
            if (step == kCancel) record->cancel();
            if (step == kAnswer) record->didResponse(nullptr, answer({{"ret", Value(0)}}));
        }
        EXPECT_EQ(tryLoads, c.tryLoads);
        EXPECT_EQ(record->state(), c.state);
        EXPECT_EQ(receiver->answers.size(), c.delivered);
    }
}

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
    ASSERT_EQ(record.count(), 1u);
    const auto* entry = std::get_if<std::any>(&record.params.at("userData"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::any_cast<std::shared_ptr<void>>(*entry).get(), object.get());
    record.setParamUserData(nullptr);
    EXPECT_EQ(record.count(), 0u);
    EXPECT_FALSE(record.paramUserData());
}

}  // namespace
