/*
 * Counts references in a block that is separate from the counted object. The strong count decides
 * when the object is deleted, and m_refs decides when the block itself goes. The weak count is
 * only a tally here: nothing in this code is freed because of it.
 */
#include "refbase.h"

namespace OHOS {

int RefCounter::IncStrongRefCount()
{
    return m_strong.fetch_add(1, std::memory_order_relaxed);
}

int RefCounter::DecStrongRefCount()
{
    // Returns the value before the change, so with two holders the calls give 2 and then 1, and
    // only the second deletes the object.
    return m_strong.fetch_sub(1, std::memory_order_acq_rel);
}

bool RefCounter::AttemptIncStrongRef()
{
    int current = m_strong.load(std::memory_order_relaxed);
    // The count is not raised from zero, so a dying object cannot be revived. A failed exchange
    // reloads current, and the loop then retries or gives up.
    while (current > 0) {
        if (m_strong.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

int RefCounter::GetStrongRefCount() const
{
    return m_strong.load(std::memory_order_relaxed);
}

void RefCounter::IncWeakRefCount()
{
    m_weak.fetch_add(1, std::memory_order_relaxed);
}

void RefCounter::DecWeakRefCount()
{
    m_weak.fetch_sub(1, std::memory_order_relaxed);
}

int RefCounter::GetWeakRefCount() const
{
    return m_weak.load(std::memory_order_relaxed);
}

void RefCounter::IncRefCount()
{
    m_refs.fetch_add(1, std::memory_order_relaxed);
}

void RefCounter::DecRefCount()
{
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

RefBase::RefBase() : m_refs(new RefCounter())
{
}

RefBase::~RefBase()
{
    m_refs->DecRefCount();
    m_refs = nullptr;
}

void RefBase::IncStrongRef(const void *objectId)
{
    if (m_refs->IncStrongRefCount() == 0) {
        OnFirstStrongRef(objectId);
    }
}

void RefBase::DecStrongRef(const void *objectId)
{
    if (m_refs->DecStrongRefCount() == 1) {
        OnLastStrongRef(objectId);
        delete this;
    }
}

bool RefBase::AttemptIncStrongRef(const void *)
{
    // OnFirstStrongRef is not needed here, because success means a strong reference already
    // existed.
    return m_refs->AttemptIncStrongRef();
}

int RefBase::GetSptrRefCount() const
{
    return m_refs->GetStrongRefCount();
}

int RefBase::GetWptrRefCount() const
{
    return m_refs->GetWeakRefCount();
}

} // namespace OHOS
