/*
 * Checks how long reference-counted objects live when held through sptr and wptr: which operations
 * change the strong count, when the object is deleted, and when a weak pointer can still yield a
 * strong one. Counted reports its destruction by incrementing an int owned by the test, so that
 * int has to outlive the object. Where an inner block is used, its end drops the references before
 * the next check. One test races promotion in four threads against the release of the original
 * strong reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "refbase.h"

using OHOS::RefBase;
using OHOS::sptr;
using OHOS::wptr;

namespace {
struct Counted : public virtual RefBase {
    explicit Counted(int *deaths) : m_deaths(deaths) {}
    ~Counted() override { ++*m_deaths; }
    int *m_deaths;
};
struct Derived : public Counted {
    using Counted::Counted;
};
} // namespace

TEST(RefBase, StrongCountsDeleteAtZero)
{
    int deaths = 0;
    {
        sptr<Counted> a(new Counted(&deaths));
        EXPECT_EQ(a->GetSptrRefCount(), 1);
        sptr<Counted> b = a;
        EXPECT_EQ(a->GetSptrRefCount(), 2);
        // A move hands over the reference instead of adding one, so the count stays at 2 and the
        // source becomes null.
        sptr<Counted> c(std::move(b));
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(a->GetSptrRefCount(), 2);
        c = nullptr;
        EXPECT_EQ(a->GetSptrRefCount(), 1);
        // a holds the only reference here, so an assignment that released the old object before
        // acquiring the new one would delete it.
        sptr<Counted> &alias = a;
        a = alias; // self-assignment keeps the object
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(RefBase, ConvertingCopiesShareOneCount)
{
    int deaths = 0;
    sptr<Derived> d(new Derived(&deaths));
    sptr<Counted> base = d;
    EXPECT_EQ(base->GetSptrRefCount(), 2);
    EXPECT_TRUE(base == d);
    d.clear();
    EXPECT_EQ(deaths, 0);
    base.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(WeakRef, PromotesWhileStrongAndFailsAfter)
{
    int deaths = 0;
    sptr<Counted> strong(new Counted(&deaths));
    wptr<Counted> weak(strong);
    EXPECT_EQ(strong->GetWptrRefCount(), 1);
    {
        sptr<Counted> promoted = weak.promote();
        ASSERT_NE(promoted, nullptr);
        EXPECT_EQ(promoted->GetSptrRefCount(), 2);
    }
    EXPECT_EQ(strong->GetSptrRefCount(), 1);
    strong.clear();
    EXPECT_EQ(deaths, 1) << "a weak reference does not keep the object";
    EXPECT_EQ(weak.promote(), nullptr) << "the counter outlives the object";
    wptr<Counted> copy = weak;
    EXPECT_EQ(copy.promote(), nullptr);
}

TEST(WeakRef, ObjectNeverStronglyHeldDoesNotPromote)
{
    int deaths = 0;
    // No strong pointer ever owns this object, so the test deletes it by hand, and promotion must
    // fail both before and after that.
    auto *raw = new Counted(&deaths);
    wptr<Counted> weak(raw);
    EXPECT_EQ(weak.promote(), nullptr);
    delete raw;
    EXPECT_EQ(weak.promote(), nullptr);
}

TEST(WeakRef, ConcurrentPromoteAndReleaseNeverResurrects)
{
    for (int round = 0; round < 200; ++round) {
        int deaths = 0;
        sptr<Counted> strong(new Counted(&deaths));
        wptr<Counted> weak(strong);
        std::atomic<bool> go {false};
        std::atomic<int> promoted {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                // The threads spin until all are created, so that their promotions overlap with
                // the clear below.
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    sptr<Counted> p = weak.promote();
                    if (p != nullptr) {
                        promoted.fetch_add(1);
                    }
                }
            });
        }
        go.store(true);
        strong.clear();
        for (auto &t : threads) {
            t.join();
        }
        // deaths is a plain int, raised by whichever thread drops the last reference. It is read
        // only after the joins, when no promoted pointer is left.
        ASSERT_EQ(deaths, 1);
        ASSERT_EQ(weak.promote(), nullptr);
    }
}

TEST(Sptr, MakeSptrBuildsWithOneReference)
{
    int deaths = 0;
    {
        auto made = sptr<Counted>::MakeSptr(&deaths);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->GetSptrRefCount(), 1);
    }
    EXPECT_EQ(deaths, 1);
}
