/*
 * Checks how modules link themselves by name as they are constructed and destroyed, and how an
 * exception leaving an update becomes a result and a text. Constructors and destructors do the
 * linking, so the order of declarations and scopes in a test body is part of its input. The tests
 * then read the links from both sides, as dependencies and dependents, along with the names still
 * pending. The registry outlives a single test, so each test gives its modules a name prefix of
 * its own.
 */
#include "service/base/Module.h"

#include "core/errors/FX_Exceptions.h"
#include "streams/ffile/FLogException.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class TestModule : public Module {
public:
    TestModule(const char* name, const char* deps) : Module(name, deps) {}
    void Update() override { updates++; }
    int updates = 0;
};

// Copies the names in array order, so a result stays valid after the modules are gone and a
// comparison checks the order too.
std::vector<std::string> Names(const Module::PointerArray& a) {
    std::vector<std::string> v;
    for (u64 i = 0; i < a.count; i++) v.push_back(a.At(i)->GetName());
    return v;
}

// A null list and an empty one both give an empty vector; a test that the list was freed must look
// at the pointer itself.
std::vector<std::string> Pending(const Module& m) {
    std::vector<std::string> v;
    if (const CMyStringListT* p = m.GetPendingDependencies())
        for (const CMyStringListT::Node* n = p->head; n != nullptr; n = n->next) v.push_back(n->Text());
    return v;
}

// Compares addresses without dereferencing m, so it may be asked about a module that has already
// been destroyed.
bool Registered(const Module* m) {
    for (Module* it = Module::GetFirstModule(); it != nullptr; it = it->GetNext())
        if (it == m) return true;
    return false;
}

using Strings = std::vector<std::string>;

TEST(Module, LinksWhicheverIsConstructedFirst) {
    TestModule early("m1_worker", "m1_config");
    EXPECT_EQ(Pending(early), Strings{"m1_config"});
    EXPECT_EQ(early.GetDependencies().count, 0u);

    // Constructing the provider resolves the name that early was waiting for and links both sides.
    TestModule config("m1_config", nullptr);
    EXPECT_EQ(early.GetPendingDependencies(), nullptr);  // freed with its last name
    EXPECT_EQ(Names(early.GetDependencies()), Strings{"m1_config"});
    EXPECT_EQ(Names(config.GetDependents()), Strings{"m1_worker"});

    // Two names, matched without regard to case; a third stays pending.
    TestModule log("M1_LOG", nullptr);
    // The doubled blank adds no empty name. The lists below show each module's own spelling, so
    // m1_log appears as M1_LOG.
    TestModule late("m1_late", "m1_Config  m1_log m1_missing");
    EXPECT_EQ(Names(late.GetDependencies()), (Strings{"m1_config", "M1_LOG"}));
    EXPECT_EQ(Pending(late), Strings{"m1_missing"});
    EXPECT_EQ(Names(config.GetDependents()), (Strings{"m1_worker", "m1_late"}));
    // The registry starts with the newest module, so constructing another one before these two
    // checks would break them.
    EXPECT_EQ(Module::GetFirstModule(), &late);
    EXPECT_EQ(late.GetNext(), &log);
}

TEST(Module, QuotedNamesKeepTheirBlanks) {
    TestModule waiting("m2_waiting", "\"m2 with blank\" m2_other");
    EXPECT_EQ(Pending(waiting), (Strings{"m2 with blank", "m2_other"}));
    // Quotes belong to the dependency text only; the module's own name is given without them.
    TestModule spaced("M2 With Blank", "");
    EXPECT_EQ(spaced.GetPendingDependencies(), nullptr);  // an empty text names nothing
    EXPECT_EQ(Names(waiting.GetDependencies()), Strings{"M2 With Blank"});
    EXPECT_EQ(Pending(waiting), Strings{"m2_other"});
}

TEST(Module, DependentsOrder) {
    // Dependents constructed before the provider come newest first, then
    // those constructed after it in construction order.
    TestModule b1("m3_b1", "m3_p"), b2("m3_b2", "m3_p"), b3("m3_b3", "m3_P");
    // Locals die in reverse order, so p goes away while b1 to b3 still exist and had linked to it.
    TestModule p("m3_p", nullptr);
    TestModule a1("m3_a1", "m3_p"), a2("m3_a2", "\"m3_p\"");
    EXPECT_EQ(Names(p.GetDependents()), (Strings{"m3_b3", "m3_b2", "m3_b1", "m3_a1", "m3_a2"}));
    for (TestModule* m : {&b1, &b2, &b3, &a1, &a2}) EXPECT_EQ(Names(m->GetDependencies()), Strings{"m3_p"});

    // The arrays grow past their first step of 16.
    std::vector<std::unique_ptr<TestModule>> many;
    // Modules may share a name, and each gets its own link: 5 earlier dependents plus 40 make 45,
    // with the newest at index 44.
    for (int i = 0; i < 40; i++) many.push_back(std::make_unique<TestModule>("m3_many", "m3_p"));
    EXPECT_EQ(p.GetDependents().count, 45u);
    EXPECT_EQ(p.GetDependents().At(44), many.back().get());
}

TEST(Module, DestroyedModulesLeaveTheRegistry) {
    TestModule provider("m4_p", nullptr);
    // Held by pointer so that it can be destroyed before its provider, which must then drop it
    // from its dependents.
    auto user = std::make_unique<TestModule>("m4_user", "m4_p m4_q");
    {
        TestModule q("m4_q", nullptr);
        EXPECT_EQ(Names(user->GetDependencies()), (Strings{"m4_p", "m4_q"}));
    }
    EXPECT_EQ(Names(user->GetDependencies()), Strings{"m4_p"});
    // Kept only as an address to search for after the module is deleted.
    Module* raw = user.get();
    user.reset();
    EXPECT_EQ(provider.GetDependents().count, 0u);
    EXPECT_FALSE(Registered(raw));
    EXPECT_TRUE(Registered(&provider));

    // The update operation is reached through the base class.
    Module& m = provider;
    m.Update();
    EXPECT_EQ(provider.updates, 1);
}

// Every kind of exception that leaves an update is caught and reported with
// its text; an update that returns is not reported.
TEST(Module, RunUpdateReportsEveryKindOfException) {
    class ThrowingModule : public Module {
    public:
        ThrowingModule() : Module("m5_throw", nullptr) {}
        void Update() override {
            // Calling an empty std::function throws std::bad_function_call, which would turn the
            // succeeding case into a failure.
            if (thrower) thrower();
        }
        std::function<void()> thrower;
    } module;

    // Static, so onError can use it without a capture; it is cleared before each case.
    static std::vector<std::string> reports;
    auto onError = [](Module* m, const char* what) { reports.push_back(std::string(m->GetName()) + ": " + what); };

    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* report;  // null: the update succeeds
    };
    const Case cases[] = {
        {"returns", nullptr, nullptr},
        {"log exception", [] { throw FLogException("log path refused"); }, "m5_throw: log path refused"},
        {"media error", [] { throw FX_MediaError(nullptr, "disk full"); }, "m5_throw: disk full"},
        {"media error without text", [] { throw FX_MediaError(); }, "m5_throw: media error"},
        {"out of memory", [] { throw FX_NoMem(); }, "m5_throw: out of memory"},
        {"std exception", [] { throw std::runtime_error("bad value"); }, "m5_throw: bad value"},
        {"anything else", [] { throw 42; }, "m5_throw: unknown exception"},
    };
    for (const Case& c : cases) {
        module.thrower = c.thrower;
        reports.clear();
        EXPECT_EQ(Module::RunUpdate(&module, onError), c.report == nullptr) << c.name;
        // The null test comes first because a string must not be built from a null report.
        EXPECT_EQ(reports, c.report == nullptr ? Strings{} : Strings{c.report}) << c.name;
        // Without a callback a failure is still caught and returned.
        EXPECT_EQ(Module::RunUpdate(&module, nullptr), c.report == nullptr) << c.name;
    }
}

} // namespace
