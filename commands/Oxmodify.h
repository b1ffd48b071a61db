// oxmodify: changes one attribute of one queued job step.
#pragma once

#include <cstdint>
#include <string>

int oxmodify_main(int count, char** words);

namespace oxmodify {

// One modification as the options give it: the keyword code, its numbers and its text.
struct Request {
    int keyword = 0;
    int64_t numbers[2] = {0, 0};
    int count = 0;  // numbers used
    std::string text;
};

// Reads "-k keyword=value" into request. 0 on success; 1 the argument is not a keyword=value assignment
// (the caller prints 2512-145 and the usage); 2 the keyword is not one of the list; 3 the value is not
// valid for it (*name is the name the refusal prints).
int read_keyword(const char* argument, int64_t now, Request* request, std::string* name, std::string* value);

}  // namespace oxmodify
