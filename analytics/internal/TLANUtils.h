// TLANUtils: the analytics SDK's small general utility class, version "1.2.4".
// Class operations for MD5 text, typed reads of reply dictionaries, query
// strings, percent escaping, byte-limited cutting, Base64, a switchable trace
// printer and a few application services. One shared instance holds the
// printer's switch and prefix.
//
// Failures are not reported: a bad argument gives the empty text, an empty
// dictionary, the "no value" mark or an absent result, as each operation says.
//
// Threads: every operation may be called on any thread, except those that
// touch views, images, the application or the store page, which belong to the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Value.h"

namespace platform {
class Image;
class View;
class ViewController;
}  // namespace platform

namespace analytics {

class TLANUtils {
public:
    TLANUtils(const TLANUtils&) = delete;
    TLANUtils& operator=(const TLANUtils&) = delete;

    // The one instance, made on first use (printing off, no prefix).
    static std::shared_ptr<TLANUtils> sharedInstance();
    // "1.2.4".
    static std::string utilsVersion();

    // MD5 of the text's UTF-8 bytes up to the first NUL, as 32 upper-case
    // hexadecimal digits.
    static std::string md5Value(std::string_view text);

    // Typed reads of a dictionary (a reply read from JSON). A first argument
    // that is no dictionary, or an empty key, is a bad argument.
    // Text: a text as it is; the null object and a missing key as the empty
    // text; any other value as its "%@" text; the empty text for bad arguments.
    static std::string getStringFromDictionary(const platform::Value& dictionary, std::string_view key);
    // Integer: a number's integer value, or a text's when it is a pure
    // integer (isPureInt); otherwise, and for bad arguments, INT64_MAX as the
    // "no value" mark.
    static int64_t getIntergerFromDictionary(const platform::Value& dictionary, std::string_view key);
    // The value when it is a dictionary, else an empty dictionary.
    static platform::Value getDictionaryFromDictionary(const platform::Value& dictionary, std::string_view key);
    // The same reads of a reply as the JSON reader gives it. A number's "%@"
    // text is its decimal text, a boolean's "1" or "0"; a number's integer
    // value is its integer part (saturated).
    static std::string getStringFromDictionary(const TLANJsonValue& dictionary, std::string_view key);
    static int64_t getIntergerFromDictionary(const TLANJsonValue& dictionary, std::string_view key);
    static TLANJsonValue getDictionaryFromDictionary(const TLANJsonValue& dictionary, std::string_view key);

    // "a=1&b=2" as a dictionary of texts: each piece between "&" that splits
    // at "=" into exactly two parts gives a key and a value, both
    // percent-decoded (urlDecode); a later piece replaces an earlier one. A
    // piece with no "=" or more than one, or one that does not percent-decode,
    // is skipped.
    static platform::Value dictionaryWithQueryString(std::string_view query);
    // "key=value" for each entry in the dictionary's key order, joined with
    // "&": the key as it is, the value (a text, or the "%@" text of another
    // value) percent-encoded (urlEncode). The empty text for no dictionary.
    static std::string queryStringWithDictionary(const platform::Value& dictionary);

    // Absent for an absent or empty text. When bytesLength is not 0 and the
    // text takes more bytes than that in the string encoding (a
    // platform::StringEncoding number), the longest leading part that fits
    // without splitting a character; otherwise the text itself (also when it
    // cannot be written in the encoding at all).
    static std::optional<std::string> subString(const std::optional<std::string>& text, uint64_t encode,
                                                uint64_t bytesLength);

    // Whether the whole text (blanks and line ends around it aside) reads as
    // one integer ("-12") / one floating-point number ("1.5e3").
    static bool isPureInt(std::string_view text);
    static bool isPureFloat(std::string_view text);

    // The text's UTF-8 bytes percent-escaped: every byte but ASCII letters,
    // digits and "-_.~" (in particular each of "!*'\"();:@&=+$,/?%#[]% ").
    // Ill-formed UTF-8 counts as U+FFFD.
    static std::string urlEncode(std::string_view text);
    // Every percent escape replaced, decoding UTF-8 ("+" stays); nullopt when
    // an escape is malformed or the bytes are not UTF-8.
    static std::optional<std::string> urlDecode(std::string_view text);

    // Standard padded Base64 of the text's UTF-8 bytes / of the data.
    static std::string base64Encode(std::string_view text);
    static std::string base64EncodeData(const platform::Data& data);

    // The shared instance's printing switch and prefix.
    static void setOpenLog(bool openLog);
    static bool openLog();
    static void setPrefix(const std::optional<std::string>& prefix);

    // While printing is on, writes one line to standard output:
    //   "[HH:mm:ss.SSS(  tid)] - " [prefix " "] message " \n"
    // where the message is formatted from the format ("%@" style) and the
    // arguments, or is "nil" for an absent (nullptr) format. The message is
    // written as text: a "%" in it or in an argument is printed as it is.
    template <typename... Args>
    static void outLog(const char* format, const Args&... args) {
        if (!openLog()) return;
        printLine(format ? platform::stringWithFormat(format, args...) : std::string("nil"));
    }

    // min + (a 32-bit random value modulo (max - min + 1)), in 32-bit unsigned
    // arithmetic; when that range spans all 2^32 values, min + the value.
    static uint32_t getRand(uint32_t min, uint32_t max);

    // Prints to standard output each subview of the view as a line: "|-"
    // padded with blanks (or cut) to `depth` characters, then its description;
    // recurses with depth + 2 into subviews that have subviews; then an empty
    // line.
    static void printViewHierarchy(const std::shared_ptr<platform::View>& view, int32_t depth);
    // The same with the list in place of the subviews.
    static void printViews(const std::vector<std::shared_ptr<platform::View>>& views, int32_t depth);

    // A new image of toImage's size at the main screen's scale: toImage drawn
    // at the origin, then image at the origin at its own size on top. nullptr
    // without toImage or when toImage has no area.
    static std::shared_ptr<platform::Image> addImage(const std::shared_ptr<const platform::Image>& image,
                                                     const std::shared_ptr<const platform::Image>& toImage);

    // The path of the resource inside the named bundle in the application's
    // resource folder; absent when that bundle does not exist or no resource
    // name is given.
    static std::optional<std::string> getBundleRes(const std::optional<std::string>& resName,
                                                   const std::string& bundleName);

    // Whether some app takes the URL / opens it there.
    static bool canOpenUrl(const std::string& url);
    static bool openUrl(const std::string& url);
    // Opens "tel://<number>".
    static bool makingACall(const std::string& number);

    // The store page of an application, shown from a view controller. This
    // platform has no store framework to load, so the page never loads: the
    // completion is called at once with false and no error.
    static void presentStoreProductForApp(const std::string& appId,
                                          const std::shared_ptr<platform::ViewController>& in,
                                          const std::function<void(bool result, const platform::Error* error)>& completionBlock);

    // The JSON text of any value, through a new writer; on failure logs
    // "-JSONFragment failed. Error trace is: %@" with the writer's error trace
    // and answers nullopt.
    static std::optional<std::string> JSONFragment(const TLANJsonValue& value);
    // The dictionary or array of a JSON text, through a new reader; on failure
    // logs "-JSONValue failed. Error trace is: %@" with the reader's error
    // trace and answers nullopt.
    static std::optional<TLANJsonValue> JSONValue(std::optional<std::string_view> text);

private:
    TLANUtils() = default;
    static void printLine(const std::string& message);

    std::mutex mutex_;
    bool openLog_ = false;
    std::optional<std::string> prefix_;
};

}  // namespace analytics
