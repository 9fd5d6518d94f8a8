#include <gtest/gtest.h>

#include "SDK/RefCountedImpl.h"

namespace {

struct ICounter : tolm::IRefCounted {
    virtual int value() const = 0;
};

struct Counter final : tolm_internal::PublicObjectImpl<ICounter> {
    explicit Counter(int* destroyed) : destroyed_(destroyed) {}
    ~Counter() override { ++*destroyed_; }
    int value() const override { return 42; }
    int* destroyed_;
};

TEST(RefCounted, StrongLifecycle) {
    int destroyed = 0;
    auto* c = new Counter(&destroyed);
    EXPECT_EQ(c->getRefCount(), 1);
    EXPECT_EQ(c->getWeakRefCount(), 1);
    EXPECT_EQ(c->retain(), 2);
    EXPECT_EQ(c->release(), 1);
    EXPECT_EQ(c->release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, WeakReferenceKeepsBlockNotObject) {
    int destroyed = 0;
    auto* c = new Counter(&destroyed);
    EXPECT_EQ(c->retainWeak(), 2);
    EXPECT_EQ(c->release(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(c->getRefCount(), 0);
    EXPECT_EQ(c->retainLocked(), 0);
    EXPECT_EQ(c->getRefCount(), 0);
    EXPECT_EQ(c->releaseWeak(), 0);
}

TEST(RefCounted, RefAdoptsFirstReferenceAndIgnoresSelfAssignment) {
    int destroyed = 0;
    {
        auto ref = tolm::acquire<ICounter>(new Counter(&destroyed));
        EXPECT_EQ(ref->getRefCount(), 1);
        tolm::Ref<ICounter> copy = ref;
        EXPECT_EQ(ref->getRefCount(), 2);
        copy = ref;
        ref = *&ref;
        EXPECT_EQ(ref->getRefCount(), 2);
        EXPECT_EQ(ref->retainLocked(), 3);
        ref->release();
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, DirectDeleteFreesBlock) {
    int destroyed = 0;
    auto* c = new Counter(&destroyed);
    delete c;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
