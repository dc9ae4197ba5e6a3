// Documents that the Finch JSON decoder accepts without options, one or more
// for each rule of its grammar: structure and nesting, white space, the three
// literals, numbers (integers at the 64-bit limits, doubles with fractions
// and exponents, the spellings of -0), texts (every escape, surrogate pairs,
// raw UTF-8 at the boundaries of each sequence length), keys (escaped, empty,
// repeated) and the sizes at which the decoder's buffers leave the stack
// (long texts, long arrays, many keys, many distinct values, 512 levels).
//
// Every document is standard JSON as well, so another reader can check what
// the decoder made of it; the one spelling the two read differently is "-0",
// a double -0.0 for the Finch decoder (and the integer 0 for readers that go
// by the absence of a point and an exponent).
#pragma once

#include <string>
#include <vector>

namespace fnsdkjctest {

struct JCValidDocument {
    std::string name;
    std::string text;
};

inline const std::vector<JCValidDocument>& JCValidDocuments() {
    static const std::vector<JCValidDocument> documents = [] {
        std::vector<JCValidDocument> d = {
            // Structure.
            {"empty object", "{}"},
            {"empty array", "[]"},
            {"empty array with space", "[ ]"},
            {"empty object with space", "{ \t}"},
            {"array in array", "[[]]"},
            {"object in array", "[{}]"},
            {"object in object", "{\"a\":{}}"},
            {"array in object", "{\"a\":[]}"},
            {"nested arrays", "[[[[]]]]"},
            {"nested mixed", "[1,[2,[3,{\"x\":[4,{\"y\":{}}]}]]]"},
            {"spaced elements", "[ 1 , 2 ]"},
            {"spaced pairs", " { \"a\" : 1 , \"b\" : [ ] } "},
            // White space: space, tab, LF, CR LF and CR alone, before and after the value.
            {"tabs", "\t[\t1\t,\t2\t]\t"},
            {"line feeds", "\n[\n1\n,\n2\n]\n"},
            {"CR LF", "\r\n{\r\n\"a\"\r\n:\r\n1\r\n}\r\n"},
            {"CR alone", "\r[\r1\r]\r"},
            {"trailing space", "[1] "},
            {"trailing newlines", "{\"a\":true}\n\n"},
            // Literals, followed by each token that may follow a value.
            {"true", "[true]"},
            {"false", "[false]"},
            {"null", "[null]"},
            {"literals", "[true,false,null]"},
            {"literals spaced", "[ true , false\t,\nnull ]"},
            {"literals in object", "{\"t\":true,\"f\":false,\"n\":null}"},
            {"nested nulls", "[null,[null],{\"n\":null}]"},
            // Integers.
            {"zero", "[0]"},
            {"one", "[1]"},
            {"minus one", "[-1]"},
            {"integers", "[10,-10,123456789,-987654321,4294967296,-4294967296]"},
            {"signed maximum", "[9223372036854775807]"},
            {"signed minimum", "[-9223372036854775808]"},
            {"unsigned above signed maximum", "[9223372036854775808]"},
            {"unsigned maximum", "[18446744073709551615]"},
            {"integers before each token", "{\"a\":1,\"b\":[2],\"c\":3 ,\"d\":4\n}"},
            // Doubles.
            {"minus zero", "[-0]"},
            {"minus zero with point", "[-0.0]"},
            {"minus zero with exponent", "[-0e0,-0E-0,-0.0e+5]"},
            {"zero double", "[0.0,0e0,0E+0,0.000]"},
            {"fractions", "[0.5,-0.5,1.0,3.141592653589793,0.1,123.456]"},
            {"exponents", "[1e5,1E5,1e+5,1e-5,1.5e3,-1.5E-3,2E+10,1e007]"},
            {"large and small", "[1.7976931348623157e308,-1.7976931348623157e308,2.2250738585072014e-308,1e-300]"},
            {"many digits", "[123456789012345678901234567890.0,0.000000000000000000000000000001,1.00000000000000011102230246251565]"},
            {"doubles before each token", "{\"a\":1.5,\"b\":[2e3],\"c\":-3.25 ,\"d\":4E-1\r\n}"},
            // Texts.
            {"empty text", "[\"\"]"},
            {"plain text", "[\"plain text, with punctuation: !#$%&'()*+-./:;<=>?@[]^_`{|}~\"]"},
            {"short escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"},
            {"escapes amid text", "[\"a\\nb\\tc\\\"d\\\\e\"]"},
            {"escape first and last", "[\"\\nmiddle\\t\"]"},
            {"only a backslash", "[\"\\\\\"]"},
            {"control escapes", "[\"\\u0001\\u0008\\u001f\\u001F\\u000A\"]"},
            {"escaped latin", "[\"\\u00e9\\u00E9t\\u00e9\"]"},
            {"escaped BMP", "[\"\\u20ac \\u4e2d\\u6587 \\uFFFD \\uFFFC \\uD7FF \\uE000\"]"},
            {"escaped ASCII", "[\"\\u0041\\u0062\\u002f\\u0022\\u005c\"]"},
            {"surrogate pair", "[\"\\uD83D\\uDE00\"]"},
            {"surrogate pair lower case", "[\"\\ud83d\\ude00\"]"},
            {"surrogate pair bounds", "[\"\\uD800\\uDC00\\uDBFF\\uDFFD\"]"},
            {"raw UTF-8", "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]"},
            {"raw UTF-8 bounds",
             "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF3\xBF\xBF\xBD\xF4\x8F\xBF\xBD\"]"},
            {"raw line separators in text", "[\"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\"]"},
            {"delete character", "[\"\x7F\"]"},
            {"text beside numbers", "[\"1\",1,\"1.0\",1.0,\"true\",true]"},
            // Keys.
            {"escaped key", "{\"k\\u00e9y\":1,\"tab\\tkey\":2}"},
            {"empty key", "{\"\":0}"},
            {"non-ASCII key", "{\"\xE4\xB8\xAD\":\"\xE6\x96\x87\",\"\xF0\x9F\x98\x80\":1}"},
            {"repeated key", "{\"a\":1,\"a\":2}"},
            {"repeated key apart", "{\"a\":1,\"b\":2,\"a\":3}"},
            {"repeated keys and values", "[{\"id\":1,\"name\":\"a\"},{\"id\":2,\"name\":\"a\"},{\"id\":1,\"name\":\"b\"}]"},
            {"key spelled two ways", "{\"\\u0061\":1,\"a\":2}"},
        };

        // Sizes at which the decoder's buffers and tables leave their first form.
        std::string escaped = "[\"";
        for (int i = 0; i < 1000; ++i) escaped += "ab\\n\\u00e9\\\"";
        d.push_back({"long escaped text", escaped + "\"]"});
        d.push_back({"long plain text", "[\"" + std::string(6000, 'x') + "\"]"});
        std::string raw = "[\"";
        for (int i = 0; i < 1500; ++i) raw += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
        d.push_back({"long raw UTF-8 text", raw + "\"]"});
        std::string many = "[";
        for (int i = 0; i < 3000; ++i) many += (i ? "," : "") + std::to_string(i * 7 - 10000);
        d.push_back({"long array", many + "]"});
        std::string keys = "{";
        for (int i = 0; i < 2000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        d.push_back({"many keys", keys + "}"});
        std::string distinct = "[";
        for (int i = 0; i < 3000; ++i)
            distinct += (i ? ",\"t" : "\"t") + std::to_string(i % 1700) + "\"," + std::to_string(i % 1300) + ".5";
        d.push_back({"many distinct values", distinct + "]"});
        std::string nestedInArray = "[";
        for (int i = 0; i < 1100; ++i) nestedInArray += "[1,2],";
        d.push_back({"long array of arrays", nestedInArray + "[]]"});
        d.push_back({"512 levels of arrays", std::string(512, '[') + std::string(512, ']')});
        std::string objects;
        for (int i = 0; i < 511; ++i) objects += "{\"a\":";
        d.push_back({"512 levels of objects", objects + "[]" + std::string(511, '}')});
        return d;
    }();
    return documents;
}

}  // namespace fnsdkjctest
