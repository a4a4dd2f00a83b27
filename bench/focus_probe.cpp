// Asks the focus resolver about the window in front, for the focus benchmark: each line
// "follow N", "walk N" or "stand N" (an answer followed once, then brought up to date N
// times, as a dictation does with the answer it asked for during the upload; stood=K says
// how many of the N stood) on standard input answers, after N questions, with the answer and
// the median and slowest time of one question in milliseconds:
//   editable=1 multiline=0 terminal=0 before=U+0041 median=1.234 max=2.345
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/atspi/focus_resolver.h"

int main() {
    murmurly::FocusResolver resolver(std::make_shared<murmurly::AccessibilityClient>());
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string mode;
        int count = 1;
        words >> mode >> count;
        std::vector<double> times;
        murmurly::FocusAnswer field;
        const murmurly::FocusAnswer earlier = mode == "stand" ? resolver.focusAnswer() : murmurly::FocusAnswer{};
        int stood = 0;
        for (int i = 0; i < std::max(count, 1); ++i) {
            auto start = std::chrono::steady_clock::now();
            if (mode == "stand") {
                auto now = resolver.stillStanding(earlier);
                stood += now.has_value();
                field = now.value_or(murmurly::FocusAnswer{});
            } else {
                field = mode == "walk" ? resolver.focusAnswerByWalk() : resolver.focusAnswer();
            }
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("editable=%d multiline=%d terminal=%d stood=%d before=%s median=%.3f max=%.3f\n", field.editable,
                    field.multiLine, field.terminal, stood,
                    field.characterBeforeCaret ? ("U+" + [&] {
                        char hex[16];
                        std::snprintf(hex, sizeof hex, "%04X", unsigned(*field.characterBeforeCaret));
                        return std::string(hex);
                    }()).c_str()
                                               : "none",
                    times[times.size() / 2], times.back());
        std::fflush(stdout);
    }
    return 0;
}
