// The plan for a focus answer, the text sent along it and what the outcome says of its
// arrival, with paths that behave as real ones can.
#include "core/delivery_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "core/delivery_outcome.h"
#include "core/failure.h"
#include "core/transcript_delivery.h"
#include "support/delivery_outcome_printer.h"

namespace murmurly {
namespace {

using Kind = TextInsertionServiceError::Kind;

// needsConsentToldNo: the user said no, and is to be told so. reachesLater: does not reach
// the answer when the plan is made, and would afterwards. refusesSayingWhy, stopsPartWaySayingWhy:
// failures with a sentence of their own (a typist without permission, a shortcut key held),
// before anything was sent and after some.
enum class Behaviour {
    delivers,
    refuses,
    // Refuses the first question and agrees to later ones, so a router that asked again after
    // planning would send text here and show up in the log.
    reachesLater,
    failsBefore,
    failsPartWay,
    needsConsentGranted,
    needsConsentRefused,
    needsConsentToldNo,
    cannotConfirm,
    refusesSayingWhy,
    stopsPartWaySayingWhy,
    throwsSomethingElse,
    refusesTheTextSaying,
};

// A path that acts out one Behaviour. All paths of a case write to one log, held by reference, so
// the log shows the order across paths and must outlive them.
class FakePath final : public DeliveryPath {
public:
    FakePath(std::string name, Behaviour behaviour, std::vector<std::string>& log)
        : name_(std::move(name)), behaviour_(behaviour), log_(log) {}
    std::string name() const override { return name_; }
    bool reaches(const FocusAnswer&, std::string& why) override {
        // The counter is read and raised only for reachesLater: the first call sees 0 and goes on
        // to the refusal, the second sees 1 and returns true.
        if (behaviour_ == Behaviour::reachesLater && asked_++ > 0) return true;
        if (behaviour_ != Behaviour::refuses && behaviour_ != Behaviour::reachesLater) return true;
        why = "refused";
        return false;
    }
    // The consent step, taken before the text is handed over. The question is logged before a
    // refusal is thrown, so a refused path still leaves its asks entry.
    void ready(const FocusAnswer&) override {
        if (behaviour_ == Behaviour::needsConsentGranted || behaviour_ == Behaviour::needsConsentRefused ||
            behaviour_ == Behaviour::needsConsentToldNo)
            log_.push_back(name_ + " asks");
        // The false says that nothing was sent; the sentence is what the plan's notice passes on
        // to the user when no other path is left.
        if (behaviour_ == Behaviour::needsConsentToldNo)
            failDelivery("the user said no", false, "Keyboard access was refused.");
        if (behaviour_ == Behaviour::needsConsentRefused) failDelivery("the user said no", false);
    }
    Arrival deliver(const FocusAnswer& answer, const std::string& text) override {
        // Logged before the outcome is decided, so an attempt that fails shows up as well. The
        // terminal mark tells which answer the text was sent along with.
        log_.push_back(name_ + " <- " + text + (answer.terminal ? " (terminal)" : ""));
        // The failing cases have no break: they count on failDelivery and fail leaving by
        // exception, or control would run on into the next case.
        switch (behaviour_) {
            case Behaviour::failsBefore: failDelivery("nothing sent", false);
            case Behaviour::failsPartWay: failDelivery("cut off", true);
            case Behaviour::needsConsentRefused:
            case Behaviour::needsConsentToldNo: failDelivery("not allowed", false);
            case Behaviour::cannotConfirm: return Arrival::unconfirmable;
            case Behaviour::refusesSayingWhy:
                // The flag false means nothing was sent, so a fallback may still take over; the
                // Kind carries the reason to the outcome if none delivers.
                fail(DeliveryPathError{"no permission", false, {}, Kind::accessibilityPermissionMissing});
            case Behaviour::stopsPartWaySayingWhy:
                // With true, some of the text is already out, so the delivery must end here with
                // this Kind and without trying a fallback.
                fail(DeliveryPathError{"a key held", true, {}, Kind::shortcutKeyHeldPartway});
            // Carries no flag at all, so the router has to assume that part of the text arrived.
            case Behaviour::throwsSomethingElse: throw std::runtime_error("the connection broke");
            case Behaviour::refusesTheTextSaying:
                failDelivery("emoji", false, "This field cannot take emoji as typed keys.");
            default: return Arrival::confirmed;
        }
    }

private:
    std::string name_;
    Behaviour behaviour_;
    std::vector<std::string>& log_;
    int asked_ = 0;
};

// Names the paths a, b, c in the order given, which is also the order in which the router tries
// them.
std::vector<std::shared_ptr<DeliveryPath>> fakePaths(const std::vector<Behaviour>& behaviours,
                                                     std::vector<std::string>& log) {
    std::vector<std::shared_ptr<DeliveryPath>> paths;
    char name = 'a';
    for (Behaviour b : behaviours) paths.push_back(std::make_shared<FakePath>(std::string(1, name++), b, log));
    return paths;
}

const DeliveryOutcome confirmed = DeliveryOutcome::confirmed();
const DeliveryOutcome unconfirmed = DeliveryOutcome::sentUnconfirmed();
// The flag in failed says whether text may have arrived: false here, true in the next one, where
// sending again could repeat it.
const DeliveryOutcome nothingArrived = DeliveryOutcome::failed(Kind::notDelivered, false);
const DeliveryOutcome partArrived = DeliveryOutcome::failed(Kind::deliveryNotConfirmed, true);

TEST(DeliveryRouter, TheTextGoesAlongThePlanAndTheOutcomeSaysWhatArrived) {
    using B = Behaviour;
    struct Case {
        const char* name;
        std::vector<Behaviour> paths;
        // The choice made while planning, which need not be the path that delivers: when a fails
        // before sending, it stays a although b gets the text.
        std::string chosen;            // the plan's path ("" for none)
        std::vector<std::string> log;  // what the paths saw, prepare and deliver together
        DeliveryOutcome outcome;
    };
    // Trace of the case with failsBefore, refuses, delivers: the plan takes a, whose failure comes
    // before sending; b is asked and does not reach, so it gets nothing; c gets the text, and the
    // outcome is confirmed with two log entries. Consent follows the same road: the chosen path
    // asks during prepare, a fallback only when its turn comes during deliver.
    const Case cases[] = {
        {"the first path that reaches delivers", {B::delivers, B::delivers}, "a", {"a <- hi"}, confirmed},
        {"a path that does not reach hands over", {B::refuses, B::delivers}, "b", {"b <- hi"}, confirmed},
        {"nothing reaches: no path is sent anything", {B::refuses, B::refuses}, "", {}, nothingArrived},
        {"a path that would reach only after the plan was made gets nothing", {B::reachesLater, B::delivers}, "b",
         {"b <- hi"}, confirmed},
        {"a failure before anything was sent hands over to a fallback", {B::failsBefore, B::delivers}, "a",
         {"a <- hi", "b <- hi"}, confirmed},
        {"a fallback that does not reach gets nothing", {B::failsBefore, B::refuses, B::delivers}, "a",
         {"a <- hi", "c <- hi"}, confirmed},
        {"a failure part-way ends the delivery: the next path would repeat the text",
         {B::failsPartWay, B::delivers}, "a", {"a <- hi"}, partArrived},
        {"every path failing before sending", {B::failsBefore, B::failsBefore}, "a", {"a <- hi", "b <- hi"},
         nothingArrived},
        {"consent given: asked while planning", {B::needsConsentGranted, B::delivers}, "a", {"a asks", "a <- hi"},
         confirmed},
        {"consent refused: that path never gets the text", {B::needsConsentRefused, B::delivers}, "b",
         {"a asks", "b <- hi"}, confirmed},
        {"consent refused with a notice: that path never gets the text", {B::needsConsentToldNo, B::delivers}, "b",
         {"a asks", "b <- hi"}, confirmed},
        {"a refused path is no fallback when the chosen one fails", {B::needsConsentRefused, B::failsBefore}, "b",
         {"a asks", "b <- hi"}, nothingArrived},
        {"a fallback that needs consent asks before it gets the text", {B::failsBefore, B::needsConsentGranted}, "a",
         {"a <- hi", "b asks", "b <- hi"}, confirmed},
        {"a fallback refused consent is passed over", {B::failsBefore, B::needsConsentRefused, B::delivers}, "a",
         {"a <- hi", "b asks", "c <- hi"}, confirmed},
        {"a path that cannot confirm sent it unconfirmed", {B::cannotConfirm, B::delivers}, "a", {"a <- hi"},
         unconfirmed},
        {"a refusal with its own sentence before anything was sent hands over", {B::refusesSayingWhy, B::delivers},
         "a", {"a <- hi", "b <- hi"}, confirmed},
        {"that sentence is told when no fallback delivers", {B::refusesSayingWhy, B::failsBefore}, "a",
         {"a <- hi", "b <- hi"}, DeliveryOutcome::failed(Kind::accessibilityPermissionMissing, false)},
        {"stopping part-way with its own sentence ends the delivery", {B::stopsPartWaySayingWhy, B::delivers}, "a",
         {"a <- hi"}, DeliveryOutcome::failed(Kind::shortcutKeyHeldPartway, true)},
        {"any other failure may have sent part of it", {B::throwsSomethingElse, B::delivers}, "a", {"a <- hi"},
         partArrived},
        {"a path's own sentence reaches the user when no fallback delivers", {B::refusesTheTextSaying}, "a",
         {"a <- hi"},
         DeliveryOutcome::failed(Kind::notDelivered, false, "This field cannot take emoji as typed keys.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        DeliveryRouter router(fakePaths(c.paths, log));
        FocusAnswer answer;
        answer.editable = true;
        const DeliveryPlan plan = router.prepare(answer);
        EXPECT_EQ(plan.reachable() ? plan.path->name() : "", c.chosen);
        if (!plan.reachable()) {
            EXPECT_NE(plan.why.find("a: refused"), std::string::npos) << plan.why;
        }
        // Called for an unreachable plan too: that must send nothing and report that nothing was
        // delivered.
        const DeliveryOutcome outcome = router.deliver(plan, "hi");
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(log, c.log);
    }
}

// Gives back whatever the test last put into answer and counts the questions, so a test can move
// the focus between planning and delivery.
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

    const DeliveryPlan plan = delivery.prepare();
    ASSERT_TRUE(plan.reachable());
    // The focus moves on after the plan was made: the text goes where the plan's answer was,
    // in the form that field takes (a space after the prompt, no line break, no ESC).
    resolver->answer.terminal = false;
    // Of the two spaces after the arrow in the log, one belongs to the log's format and one was
    // added after the $. The line break has become a space, the ESC is gone, and the terminal mark
    // comes from the plan's answer, as the resolver's was just set to false.
    EXPECT_EQ(delivery.deliver(plan, "ls\nrm -rf /\x1b"), DeliveryOutcome::confirmed());
    EXPECT_EQ(resolver->asked, 1);
    EXPECT_EQ(log, std::vector<std::string>{"a <-  ls rm -rf / (terminal)"});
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
            // The first answer gives false and the second true, so StalePath can tell them apart
            // without further state.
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
            // Thrown before the log entry and with nothing sent, which allows a new question; the
            // log therefore holds the second attempt alone.
            if (!answer.terminal) failDelivery("the field is gone", false);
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
    // prepare asks first and gets the field that fails; deliver sees that nothing arrived, asks a
    // second time and sends hello along the new plan.
    EXPECT_EQ(delivery.deliver(delivery.prepare(), "hello"), DeliveryOutcome::confirmed());
    EXPECT_EQ(resolver->asked, 2);
    EXPECT_EQ(log, std::vector<std::string>{"<- hello"});

    // A failure part-way is not repeated elsewhere, nor asked again.
    std::vector<std::string> partLog;
    auto cutting = std::make_shared<DeliveryRouter>(
        std::vector<std::shared_ptr<DeliveryPath>>{std::make_shared<FakePath>("a", Behaviour::failsPartWay, partLog)});
    auto moving = std::make_shared<MovingResolver>();
    TranscriptDelivery partial(moving, cutting);
    // Some of the text is already in the field, so the delivery must stop here: one log entry, one
    // question.
    EXPECT_EQ(partial.deliver(partial.prepare(), "hello"), partArrived);
    EXPECT_EQ(partLog.size(), 1u);
    EXPECT_EQ(moving->asked, 1);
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
            // Only the first question throws. The error must not get out of anticipate or prepare,
            // and a fresh question follows.
            if (later_ == Later::failed && n == 1) throw std::runtime_error("the bus went away");
            FocusAnswer answer;
            answer.editable = true;
            // Both are letters, so either makes the text start with a space; only an answer
            // brought up to date by stillStanding, with a space before the caret, does not.
            answer.characterBeforeCaret = n == 1 ? U'a' : U'c';  // 'c': a fresh answer
            answer.focusMoves = 7;
            return answer;
        }
        std::optional<FocusAnswer> stillStanding(const FocusAnswer& earlier) override {
            ++checked;
            EXPECT_EQ(earlier.focusMoves, 7u);
            // An empty result means the earlier answer can no longer be used, and the caller must
            // ask anew.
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
    // With two anticipations and a focus that moves each time, the press asks, the release checks
    // and asks, prepare checks and asks, so 3 asked and 2 checked. When the answer stands, the
    // later steps only check: 1 and 2. A failed anticipation leaves nothing to check, hence 2 and
    // 0.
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
        const DeliveryPlan plan = delivery.prepare();
        ASSERT_TRUE(plan.reachable());
        delivery.deliver(plan, "hi");
        EXPECT_EQ(resolver->asked, c.asked);
        EXPECT_EQ(resolver->checked, c.checked);
        EXPECT_EQ(log, std::vector<std::string>{c.typed});
    }
}

// A plan without a path says what the user is told instead of "No editable field focused."
TEST(TranscriptDelivery, APlanWithoutAPathSaysWhy) {
    struct Case {
        const char* name;
        bool editable;
        std::string unanswered;
        Behaviour path;
        std::string notice;
        std::vector<std::string> log;
    };
    // The notice has three sources here: the answer's unanswered sentence, a general one when the
    // field is editable but no path reaches it, and the path's own sentence when the user refused
    // consent.
    const Case cases[] = {
        {"not editable: nothing beyond the usual", false, "", Behaviour::delivers, "", {}},
        {"the application did not answer", false, "The focused application did not answer.", Behaviour::delivers,
         "The focused application did not answer.", {}},
        {"editable, but no path reaches it", true, "", Behaviour::refuses, "Murmurly cannot type into the focused field.",
         {}},
        {"the only path asked the user, who said no", true, "", Behaviour::needsConsentToldNo,
         "Keyboard access was refused.", {"a asks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto resolver = std::make_shared<FixedResolver>();
        resolver->answer.editable = c.editable;
        resolver->answer.unanswered = c.unanswered;
        TranscriptDelivery delivery(resolver, std::make_shared<DeliveryRouter>(fakePaths({c.path}, log)));
        // Only prepare runs, so the log can hold a consent question but no text.
        const DeliveryPlan plan = delivery.prepare();
        // A field that is not editable gives no plan even though its path would deliver.
        EXPECT_FALSE(plan.reachable());
        EXPECT_EQ(plan.notice, c.notice);
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace
}  // namespace murmurly
