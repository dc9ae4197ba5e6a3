/*
 * Builds the record classes that tell HRAPIRequest each microblog call's parent, its own
 * parameters and the family's base URL, and converts the picture parameter between an image and
 * the general parameter value.
 */
#include "HeronOpenApi_IOS/HBlogRequests.h"

#include "OtterApi/OtterHosts.h"

namespace otter {

const HRRecordClass& HBlog_baseRequest::recordClass() {
    // Created on first use and never deleted, so the references and parent pointers held by the
    // derived records stay valid until the process ends.
    static const auto& recordClass = *new HRRecordClass{
        "HBlog_baseRequest", &HRAPIRequest::baseClass(), {},
        [] { return std::optional<std::string>("https://" + otterHost(kOtterOpenApiHostInfoKey) + "/t"); }};
    return recordClass;
}

std::optional<std::string> HBlog_baseRequest::APIBaseURL() { return HRAPIRequest::APIBaseURL(recordClass()); }

const HRRecordClass& HBlog_add_t_POST::recordClass() {
    static const auto& recordClass = *new HRRecordClass{
        "HBlog_add_t_POST",
        &HBlog_baseRequest::recordClass(),
        {{"param_content"}, {"param_clientip"}, {"param_longitude"}, {"param_latitude"}, {"param_compatibleflag"}},
        {}};
    return recordClass;
}

const HRRecordClass& HBlog_add_pic_t_POST::recordClass() {
    static const auto& recordClass =
        *new HRRecordClass{"HBlog_add_pic_t_POST", &HBlog_add_t_POST::recordClass(), {{"param_pic"}}, {}};
    return recordClass;
}

std::shared_ptr<const platform::Image> HBlog_add_pic_t_POST::param_pic() const {
    auto value = paramValue("param_pic");
    // A missing value and one of another type both give null.
    const auto* image = value ? std::get_if<std::shared_ptr<const platform::Image>>(&*value) : nullptr;
    return image ? *image : nullptr;
}

void HBlog_add_pic_t_POST::setParam_pic(const std::shared_ptr<const platform::Image>& image) {
    // A null image is handed on as no value, not as a value holding null.
    setParamValue("setParam_pic:", image ? std::optional<HeronParamValue>(image) : std::nullopt);
}

}  // namespace otter
