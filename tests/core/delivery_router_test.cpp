// The choice of a delivery path for a focus answer, and what the coordinator's two
// questions make of it, with paths that behave as real ones can.
#include "core/delivery_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/failure.h"
#include "core/transcript_delivery.h"

namespace murmurly {
namespace {

using Kind = TextInsertionServiceError::Kind;

// needsConsentToldNo: the user said no, and is to be told so.
enum class Behaviour {
    delivers,
    refuses,
    failsBefore,
    failsPartWay,
    needsConsentGranted,
    needsConsentRefused,
    needsConsentToldNo,
    cannotConfirm
};

class FakePath final : public DeliveryPath {
public:
    FakePath(std::string name, Behaviour behaviour, std::vector<std::string>& log)
        : name_(std::move(name)), behaviour_(behaviour), log_(log) {}
    std::string name() const override { return name_; }
    bool reaches(const FocusAnswer&, std::string& why) override {
        if (behaviour_ != Behaviour::refuses) return true;
        why = "refused";
        return false;
    }
    bool ready(const FocusAnswer&, std::string& why) override {
        if (behaviour_ == Behaviour::needsConsentGranted || behaviour_ == Behaviour::needsConsentRefused ||
            behaviour_ == Behaviour::needsConsentToldNo)
            log_.push_back(name_ + " asks");
        if (behaviour_ == Behaviour::needsConsentToldNo)
            throw DeliveryFailure("the user said no", false, "Keyboard access was refused.");
        if (behaviour_ != Behaviour::needsConsentRefused) return true;
        why = "the user said no";
        return false;
    }
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override {
        log_.push_back(name_ + " <- " + text + (answer.terminal ? " (terminal)" : ""));
        switch (behaviour_) {
            case Behaviour::failsBefore: throw DeliveryFailure("nothing sent", false);
            case Behaviour::failsPartWay: throw DeliveryFailure("cut off", true);
            case Behaviour::needsConsentRefused:
            case Behaviour::needsConsentToldNo: throw DeliveryFailure("not allowed", false);
            case Behaviour::cannotConfirm: return Arrival::unconfirmable;
            default: return Arrival::confirmed;
        }
    }

private:
    std::string name_;
    Behaviour behaviour_;
    std::vector<std::string>& log_;
};

struct Case {
    const char* name;
    std::vector<Behaviour> paths;
    std::string chosen;                // the path prepare() picks ("" for none)
    std::vector<std::string> log;      // what the paths saw, prepare and deliver together
    std::optional<Kind> failure;       // what deliver() throws
    Arrival arrival = Arrival::confirmed;
};

TEST(DeliveryRouter, PicksTheFirstPathThatReachesAndIsReady) {
    using B = Behaviour;
    const Case cases[] = {
        {"the first path that reaches delivers", {B::delivers, B::delivers}, "a", {"a <- hi"}, {}},
        {"a path that refuses hands over", {B::refuses, B::delivers}, "b", {"b <- hi"}, {}},
        {"nothing reaches", {B::refuses, B::refuses}, "", {}, Kind::notDelivered},
        {"a failure before anything was sent hands over", {B::failsBefore, B::delivers}, "a",
         {"a <- hi", "b <- hi"}, {}},
        {"a failure part-way ends the delivery: the next path would repeat the text",
         {B::failsPartWay, B::delivers}, "a", {"a <- hi"}, Kind::deliveryNotConfirmed},
        {"every path failing before sending", {B::failsBefore, B::failsBefore}, "a", {"a <- hi", "b <- hi"},
         Kind::notDelivered},
        {"consent given: asked while choosing", {B::needsConsentGranted, B::delivers}, "a", {"a asks", "a <- hi"}, {}},
        {"consent refused: the next path is chosen", {B::needsConsentRefused, B::delivers}, "b",
         {"a asks", "a <- hi", "b <- hi"}, {}},
        {"consent refused with a notice: the next path is chosen", {B::needsConsentToldNo, B::delivers}, "b",
         {"a asks", "a <- hi", "b <- hi"}, {}},
        {"a path that cannot confirm still delivers", {B::cannotConfirm, B::delivers}, "a", {"a <- hi"}, {},
         Arrival::unconfirmable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        std::vector<std::shared_ptr<DeliveryPath>> paths;
        char name = 'a';
        for (Behaviour b : c.paths) paths.push_back(std::make_shared<FakePath>(std::string(1, name++), b, log));
        DeliveryRouter router(paths);
        FocusAnswer answer;
        answer.editable = true;
        const auto choice = router.prepare(answer);
        EXPECT_EQ(choice.reachable() ? choice.path->name() : "", c.chosen);
        if (!choice.reachable()) {
            EXPECT_NE(choice.why.find("a: refused"), std::string::npos) << choice.why;
        }
        try {
            EXPECT_EQ(router.deliver(answer, "hi"), c.arrival);
            EXPECT_FALSE(c.failure);
        } catch (const Failure<TextInsertionServiceError>& failure) {
            ASSERT_TRUE(c.failure) << failure.what();
            EXPECT_EQ(failure.error().kind, *c.failure);
        }
        EXPECT_EQ(log, c.log);
    }
}

class FixedResolver final : public FocusAnswering {
public:
    FocusAnswer answer;
    int asked = 0;
    FocusAnswer focusAnswer() override {
        ++asked;
        return answer;
    }
};

TEST(TranscriptDelivery, DeliversTheSafeTextIntoTheAnswerOfTheQuestion) {
    std::vector<std::string> log;
    auto resolver = std::make_shared<FixedResolver>();
    resolver->answer.editable = true;
    resolver->answer.terminal = true;
    resolver->answer.characterBeforeCaret = U'$';
    auto router = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::delivers, log)});
    TranscriptDelivery delivery(resolver, router);

    ASSERT_TRUE(delivery.isEditableElementFocused());
    // The focus moves on between the two questions: the text goes where the answer was, in
    // the form that field takes (a space after the prompt, no line break, no ESC).
    resolver->answer.terminal = false;
    delivery.insert("ls\nrm -rf /\x1b");
    EXPECT_EQ(resolver->asked, 1);
    EXPECT_EQ(log, std::vector<std::string>{"a <-  ls rm -rf / (terminal)"});

    // Without a question before it, the insertion asks itself.
    delivery.insert("two");
    EXPECT_EQ(resolver->asked, 2);
}

TEST(TranscriptDelivery, AsksAgainWhenNothingArrivedInTheAnsweredField) {
    // The first answer's field fails before anything arrives (it went away after the
    // question); the second answer's field takes the text.
    std::vector<std::string> log;
    class MovingResolver final : public FocusAnswering {
    public:
        int asked = 0;
        FocusAnswer focusAnswer() override {
            FocusAnswer answer;
            answer.editable = true;
            answer.terminal = ++asked > 1;  // marks the second answer
            return answer;
        }
    };
    class StalePath final : public DeliveryPath {
    public:
        explicit StalePath(std::vector<std::string>& log) : log_(log) {}
        std::string name() const override { return "stale"; }
        bool reaches(const FocusAnswer&, std::string&) override { return true; }
        Arrival deliver(const FocusAnswer& answer, const std::string& text) override {
            if (!answer.terminal) throw DeliveryFailure("the field is gone", false);
            log_.push_back("<- " + text);
            return Arrival::confirmed;
        }

    private:
        std::vector<std::string>& log_;
    };
    auto resolver = std::make_shared<MovingResolver>();
    auto router = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<StalePath>(log)});
    TranscriptDelivery delivery(resolver, router);
    ASSERT_TRUE(delivery.isEditableElementFocused());
    delivery.insert("hello");
    EXPECT_EQ(resolver->asked, 2);
    EXPECT_EQ(log, std::vector<std::string>{"<- hello"});

    // A failure part-way is not repeated elsewhere.
    std::vector<std::string> partLog;
    auto cutting = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::failsPartWay, partLog)});
    TranscriptDelivery partial(std::make_shared<MovingResolver>(), cutting);
    ASSERT_TRUE(partial.isEditableElementFocused());
    EXPECT_THROW(partial.insert("hello"), Failure<TextInsertionServiceError>);
    EXPECT_EQ(partLog.size(), 1u);
}

TEST(TranscriptDelivery, AnAnticipatedAnswerIsUsedOnlyWhileTheFocusHasNotMoved) {
    // The resolver's first answer is a field whose caret follows "a"; whether that answer
    // still stands (and what typing changed meanwhile) is the resolver's to say.
    class AnticipatedResolver final : public FocusAnswering {
    public:
        enum class Later { stands, moved, failed };
        explicit AnticipatedResolver(Later later) : later_(later) {}
        std::atomic<int> asked{0};
        std::atomic<int> checked{0};
        FocusAnswer focusAnswer() override {
            const int n = ++asked;
            if (later_ == Later::failed && n == 1) throw std::runtime_error("the bus went away");
            FocusAnswer answer;
            answer.editable = true;
            answer.characterBeforeCaret = n == 1 ? U'a' : U'c';  // 'c': a fresh answer
            answer.focusMoves = 7;
            return answer;
        }
        std::optional<FocusAnswer> stillStanding(const FocusAnswer& earlier) override {
            ++checked;
            EXPECT_EQ(earlier.focusMoves, 7u);
            if (later_ != Later::stands) return std::nullopt;
            FocusAnswer now = earlier;
            now.characterBeforeCaret = U' ';  // the user typed a space meanwhile
            return now;
        }

    private:
        Later later_;
    };
    struct Case {
        const char* name;
        int anticipations;  // 2: at the press and at the release
        AnticipatedResolver::Later later;
        int asked, checked;
        const char* typed;  // as the answer used shaped it: a space first after a letter
    };
    const Case cases[] = {
        {"still standing", 1, AnticipatedResolver::Later::stands, 1, 1, "a <- hi"},
        {"moved since", 1, AnticipatedResolver::Later::moved, 2, 1, "a <-  hi"},
        {"anticipation failed", 1, AnticipatedResolver::Later::failed, 2, 0, "a <-  hi"},
        {"not anticipated", 0, AnticipatedResolver::Later::stands, 1, 0, "a <-  hi"},
        // The release brings the press's answer up to date instead of asking again.
        {"press and release, still standing", 2, AnticipatedResolver::Later::stands, 1, 2, "a <- hi"},
        {"press and release, moved each time", 2, AnticipatedResolver::Later::moved, 3, 2, "a <-  hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto resolver = std::make_shared<AnticipatedResolver>(c.later);
        auto router = std::make_shared<DeliveryRouter>(
            std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::delivers, log)});
        TranscriptDelivery delivery(resolver, router);
        for (int i = 0; i < c.anticipations; ++i) delivery.anticipate();
        ASSERT_TRUE(delivery.isEditableElementFocused());
        delivery.insert("hi");
        EXPECT_EQ(resolver->asked, c.asked);
        EXPECT_EQ(resolver->checked, c.checked);
        EXPECT_EQ(log, std::vector<std::string>{c.typed});
    }
}

TEST(TranscriptDelivery, AnswersFalseWithTheReasonWhenNothingTakesTheText) {
    std::vector<std::string> log;
    auto resolver = std::make_shared<FixedResolver>();
    auto refusing = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::refuses, log)});
    auto delivering = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::delivers, log)});

    // Not editable: no reason beyond the usual.
    EXPECT_FALSE(TranscriptDelivery(resolver, delivering).isEditableElementFocused());
    // The application did not answer: the reason is told.
    resolver->answer.unanswered = "The focused application did not answer.";
    TranscriptDelivery busy(resolver, delivering);
    EXPECT_FALSE(busy.isEditableElementFocused());
    EXPECT_EQ(busy.whyNotEditable(), "The focused application did not answer.");
    // Editable, but no path reaches it.
    resolver->answer = {};
    resolver->answer.editable = true;
    TranscriptDelivery unreachable(resolver, refusing);
    EXPECT_FALSE(unreachable.isEditableElementFocused());
    EXPECT_EQ(unreachable.whyNotEditable(), "Murmurly cannot type into the focused field.");
    EXPECT_TRUE(log.empty());
    // The only path asked the user, who said no: that is what they are told.
    TranscriptDelivery refused(resolver, std::make_shared<DeliveryRouter>(std::vector<std::shared_ptr<DeliveryPath>>{
                                             std::make_shared<FakePath>("a", Behaviour::needsConsentToldNo, log)}));
    EXPECT_FALSE(refused.isEditableElementFocused());
    EXPECT_EQ(refused.whyNotEditable(), "Keyboard access was refused.");
}

}  // namespace
}  // namespace murmurly
