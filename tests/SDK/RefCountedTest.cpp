/*
 * Checks strong and weak reference counting on small objects whose destructors raise counters
 * owned by the test. An object starts with one strong and one weak unit, and the strong references
 * share that weak unit, so the last strong release ends a plain object while its memory block
 * waits for the last weak release. Later tests add a child that holds a weak reference to its
 * parent: its final release locks the parent and calls recycle, or destroys the child directly
 * when the parent is dead or null. The counters must outlive the objects that point to them.
 */
#include <gtest/gtest.h>

#include "SDK/RefCountedImpl.h"

namespace {

struct ICounter : tolm::IRefCounted {
    virtual int value() const = 0;
};

struct Counter final : tolm_internal::PublicObjectImpl<ICounter> {
    explicit Counter(int* destroyed) : destroyed_(destroyed) {}
    // The count goes to the caller's int because the object's own memory may be gone by the time
    // the test looks.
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
    // Weak goes from 1 to 2, and this extra unit keeps the block readable for the count checks
    // made after the object is destroyed.
    EXPECT_EQ(c->retainWeak(), 2);
    EXPECT_EQ(c->release(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(c->getRefCount(), 0);
    // Locking returns 0 instead of reviving a dead object, and the strong count must not stay
    // raised by the attempt.
    EXPECT_EQ(c->retainLocked(), 0);
    EXPECT_EQ(c->getRefCount(), 0);
    EXPECT_EQ(c->releaseWeak(), 0);
}

TEST(RefCounted, RefAdoptsFirstReferenceAndIgnoresSelfAssignment) {
    int destroyed = 0;
    {
        // acquire takes over the 1 left by construction. If it added a unit, the count would be 2
        // and the object would outlive the scope.
        auto ref = tolm::acquire<ICounter>(new Counter(&destroyed));
        EXPECT_EQ(ref->getRefCount(), 1);
        tolm::Ref<ICounter> copy = ref;
        EXPECT_EQ(ref->getRefCount(), 2);
        copy = ref;
        ref = *&ref;
        EXPECT_EQ(ref->getRefCount(), 2);
        // This unit belongs to no Ref, so it has to be released by hand or destroyed would stay 0.
        EXPECT_EQ(ref->retainLocked(), 3);
        ref->release();
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, CountsLiveInTheEightBytesBeforeThePlainObject) {
    // The root interface alone is not abstract in its implementation.
    auto* object = new tolm_internal::RefCountedImpl<tolm::IRefCounted>();
    const auto* header = reinterpret_cast<const int32_t*>(object) - 2;  // strong, then weak
    EXPECT_EQ(header[0], 1);
    EXPECT_EQ(header[1], 1);
    EXPECT_EQ(object->retain(), 2);
    EXPECT_EQ(object->retainWeak(), 2);
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(object->release(), 1);
    EXPECT_EQ(object->releaseWeak(), 1);
    // Destroyed directly: the deleting destructor frees the block (the
    // sanitizer build checks it).
    delete object;
}

TEST(RefCounted, DirectDeleteFreesBlock) {
    int destroyed = 0;
    auto* c = new Counter(&destroyed);
    delete c;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

namespace {

// A parent that takes its children back, as the descriptor factory does.
struct IChild : tolm::IRefCounted {
    // A non-null result carries a strong reference that the caller must release; null means no
    // parent or one already destroyed.
    virtual tolm::IRefCounted* getParentObject() const = 0;
};

struct Tally {
    int recycled = 0;
    int childrenDestroyed = 0;
    int parentsDestroyed = 0;
};

struct Parent final : tolm_internal::PublicObjectImpl<tolm::IRefCounted> {
    explicit Parent(Tally* tally) : tally_(tally) {}
    ~Parent() override { ++tally_->parentsDestroyed; }
    // Destroys the child and frees its block.
    void recycle(IChild* child) noexcept;
    Tally* tally_;
};

struct Child final : tolm_internal::ManagedPublicObjectImpl<IChild, Parent> {
    Child(Parent* parent, Tally* tally) : ManagedPublicObjectImpl(parent), tally_(tally) {}
    ~Child() override { ++tally_->childrenDestroyed; }
    Tally* tally_;
};

// Defined after Child because the cast and the delete need the complete type. The cast holds only
// for an IChild that was created as a Child.
void Parent::recycle(IChild* child) noexcept {
    ++tally_->recycled;
    delete static_cast<Child*>(child);
}

TEST(ManagedRefCounted, LastReleaseHandsChildToLiveParent) {
    Tally tally;
    auto* parent = new Parent(&tally);
    {
        auto child = tolm::acquire<IChild>(new Child(parent, &tally));
        EXPECT_EQ(parent->getWeakRefCount(), 2);  // the child's weak reference
        EXPECT_EQ(child->getRefCount(), 1);
        EXPECT_EQ(child->getWeakRefCount(), 1);
        tolm::Ref<IChild> copy = child;
        EXPECT_EQ(child->getRefCount(), 2);
    }
    // The copy's release takes the child from 2 to 1, and only the second one, to 0, reaches
    // recycle.
    EXPECT_EQ(tally.recycled, 1);
    EXPECT_EQ(tally.childrenDestroyed, 1);
    EXPECT_EQ(parent->getRefCount(), 1);      // the lock taken for recycling is given back
    EXPECT_EQ(parent->getWeakRefCount(), 1);  // and so is the child's weak reference
    EXPECT_EQ(parent->release(), 0);
    EXPECT_EQ(tally.parentsDestroyed, 1);
}

TEST(ManagedRefCounted, ChildOfDeadOrNoParentDestroysItself) {
    Tally tally;
    auto* parent = new Parent(&tally);
    auto* orphan = new Child(parent, &tally);
    auto* parentless = new Child(nullptr, &tally);
    EXPECT_EQ(parent->release(), 0);  // destroyed; its block lives on for the child's weak unit
    EXPECT_EQ(tally.parentsDestroyed, 1);
    EXPECT_EQ(orphan->getParentObject(), nullptr);
    EXPECT_EQ(parentless->getParentObject(), nullptr);

    EXPECT_EQ(orphan->release(), 0);  // frees the parent's block too (sanitizer build)
    EXPECT_EQ(parentless->release(), 0);
    EXPECT_EQ(tally.recycled, 0);
    EXPECT_EQ(tally.childrenDestroyed, 2);
}

TEST(ManagedRefCounted, OutstandingWeakReferenceDefersRecycling) {
    Tally tally;
    auto* parent = new Parent(&tally);
    IChild* child = new Child(parent, &tally);
    EXPECT_EQ(child->retainWeak(), 2);
    // A plain object is destroyed here, at the last strong release; a managed child waits for the
    // last weak one.
    EXPECT_EQ(child->release(), 0);
    EXPECT_EQ(tally.childrenDestroyed, 0);  // not destroyed while a weak reference remains
    EXPECT_EQ(child->getRefCount(), 0);
    EXPECT_EQ(child->retainLocked(), 0);
    EXPECT_EQ(child->getWeakRefCount(), 1);
    EXPECT_EQ(child->releaseWeak(), 0);
    EXPECT_EQ(tally.recycled, 1);
    EXPECT_EQ(tally.childrenDestroyed, 1);
    EXPECT_EQ(parent->release(), 0);
}

TEST(ManagedRefCounted, GetParentObjectReturnsAnOwnedStrongReference) {
    Tally tally;
    auto* parent = new Parent(&tally);
    auto child = tolm::acquire<IChild>(new Child(parent, &tally));
    tolm::IRefCounted* got = child->getParentObject();
    EXPECT_EQ(got, static_cast<tolm::IRefCounted*>(parent));
    EXPECT_EQ(parent->getRefCount(), 2);
    // Without this release the parent would still be at 2, and the release below would return 1
    // instead of destroying it.
    EXPECT_EQ(got->release(), 1);
    // The child alone keeps the parent's block, not the parent.
    EXPECT_EQ(parent->release(), 0);
    EXPECT_EQ(tally.parentsDestroyed, 1);
    EXPECT_EQ(child->getParentObject(), nullptr);
    child = nullptr;
    EXPECT_EQ(tally.recycled, 0);
    EXPECT_EQ(tally.childrenDestroyed, 1);
}

}  // namespace
