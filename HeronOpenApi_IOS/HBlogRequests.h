// The microblog records of the Otter open API: self-describing parameter
// records (CGIParamsWrap.h) sent by the sign-in object's sendAPIRequest(),
// one API call each. Base URL "https://<OtterOpenApiHost>/t"
// (kOtterOpenApiHostInfoKey); path and method from the class name:
//   HBlog_add_t_POST      POST <base>/add_t      content, clientip, longitude, latitude, compatibleflag
//   HBlog_add_pic_t_POST  POST <base>/add_pic_t  the same and pic (an image: the call goes as a
//                                                multipart body, its file part named "picture")
// Main thread, as every record.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HeronOpenApi_IOS/CGIParamsWrap.h"
#include "HeronOpenApi_IOS/HRRecordAccessors.h"

namespace platform {
class Image;
}

namespace otter {

// The family base: no path of its own.
class HBlog_baseRequest : public HRAPIRequest {
public:
    static const HRRecordClass& recordClass();
    // "https://" + the open-API host + "/t".
    static std::optional<std::string> APIBaseURL();

protected:
    explicit HBlog_baseRequest(const HRRecordClass& recordClass) : HRAPIRequest(recordClass) {}
};

class HBlog_add_t_POST : public HBlog_baseRequest {
public:
    HBlog_add_t_POST() : HBlog_baseRequest(recordClass()) {}
    static const HRRecordClass& recordClass();

    HR_RECORD_TEXT_PARAM(content)
    HR_RECORD_TEXT_PARAM(clientip)
    HR_RECORD_TEXT_PARAM(longitude)
    HR_RECORD_TEXT_PARAM(latitude)
    HR_RECORD_TEXT_PARAM(compatibleflag)

protected:
    explicit HBlog_add_t_POST(const HRRecordClass& recordClass) : HBlog_baseRequest(recordClass) {}
};

class HBlog_add_pic_t_POST : public HBlog_add_t_POST {
public:
    HBlog_add_pic_t_POST() : HBlog_add_t_POST(recordClass()) {}
    static const HRRecordClass& recordClass();

    std::shared_ptr<const platform::Image> param_pic() const;
    void setParam_pic(const std::shared_ptr<const platform::Image>& image);
};

}  // namespace otter
