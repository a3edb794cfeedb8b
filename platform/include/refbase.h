/*
 * Reference-counted objects: strong references (sptr) keep an object alive, weak references
 * (wptr) keep only its counter alive and can be promoted while a strong reference exists.
 */
#ifndef KIV_PLATFORM_REFBASE_H
#define KIV_PLATFORM_REFBASE_H

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace OHOS {

// Shared by an object and its weak references; outlives the object while weak references exist.
class RefCounter {
public:
    RefCounter() = default;
    RefCounter(const RefCounter &) = delete;
    RefCounter &operator=(const RefCounter &) = delete;

    int IncStrongRefCount();
    // Answers the count before the decrement.
    int DecStrongRefCount();
    // Takes a strong reference only while the object is still strongly held.
    bool AttemptIncStrongRef();
    int GetStrongRefCount() const;
    void IncWeakRefCount();
    void DecWeakRefCount();
    int GetWeakRefCount() const;
    // The object and each weak reference hold the counter; the last one frees it.
    void IncRefCount();
    void DecRefCount();

private:
    std::atomic<int> m_strong {0};
    std::atomic<int> m_weak {0};
    std::atomic<int> m_refs {1};
};

class RefBase {
public:
    RefBase();
    virtual ~RefBase();
    RefBase(const RefBase &) = delete;
    RefBase &operator=(const RefBase &) = delete;

    void IncStrongRef(const void *objectId = nullptr);
    // Deletes the object when the last strong reference goes.
    void DecStrongRef(const void *objectId = nullptr);
    bool AttemptIncStrongRef(const void *objectId = nullptr);
    int GetSptrRefCount() const;
    int GetWptrRefCount() const;
    RefCounter *GetRefCounter() const { return m_refs; }

    virtual void OnFirstStrongRef(const void *) {}
    virtual void OnLastStrongRef(const void *) {}

private:
    RefCounter *m_refs;
};

template <typename T> class wptr;

template <typename T> class sptr {
public:
    sptr() = default;
    sptr(std::nullptr_t) {}
    sptr(T *other) : m_ptr(other) { Acquire(); }
    sptr(const sptr &other) : m_ptr(other.m_ptr) { Acquire(); }
    sptr(sptr &&other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename O> sptr(const sptr<O> &other) : m_ptr(other.GetRefPtr()) { Acquire(); }
    ~sptr() { Drop(); }

    sptr &operator=(const sptr &other) { return Assign(other.m_ptr); }
    sptr &operator=(sptr &&other) noexcept
    {
        if (this != &other) {
            Drop();
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
        }
        return *this;
    }
    sptr &operator=(T *other) { return Assign(other); }
    template <typename O> sptr &operator=(const sptr<O> &other) { return Assign(other.GetRefPtr()); }
    sptr &operator=(std::nullptr_t)
    {
        clear();
        return *this;
    }

    void clear()
    {
        Drop();
        m_ptr = nullptr;
    }
    T *GetRefPtr() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    T &operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    operator T *() const { return m_ptr; }

    template <typename O> bool operator==(const sptr<O> &other) const { return m_ptr == other.GetRefPtr(); }
    template <typename O> bool operator!=(const sptr<O> &other) const { return m_ptr != other.GetRefPtr(); }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

    // Builds the object with the non-throwing allocation; empty when it fails.
    template <typename... Args> static sptr<T> MakeSptr(Args &&...args)
    {
        return sptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
    }

private:
    friend class wptr<T>;
    struct Adopt {};
    // Takes over a strong reference already counted (weak promotion).
    sptr(T *other, Adopt) : m_ptr(other) {}

    void Acquire()
    {
        if (m_ptr != nullptr) {
            m_ptr->IncStrongRef(this);
        }
    }
    void Drop()
    {
        if (m_ptr != nullptr) {
            m_ptr->DecStrongRef(this);
        }
    }
    sptr &Assign(T *other)
    {
        if (other != nullptr) {
            other->IncStrongRef(this);
        }
        Drop();
        m_ptr = other;
        return *this;
    }

    T *m_ptr = nullptr;
};

template <typename T> class wptr {
public:
    wptr() = default;
    wptr(std::nullptr_t) {}
    wptr(T *other) { Set(other); }
    wptr(const sptr<T> &other) { Set(other.GetRefPtr()); }
    template <typename O> wptr(const sptr<O> &other) { Set(other.GetRefPtr()); }
    wptr(const wptr &other) { Copy(other.m_ptr, other.m_refs); }
    template <typename O> wptr(const wptr<O> &other) { Copy(other.m_ptr, other.m_refs); }
    ~wptr() { Drop(); }

    wptr &operator=(const wptr &other)
    {
        if (this != &other) {
            Drop();
            Copy(other.m_ptr, other.m_refs);
        }
        return *this;
    }
    wptr &operator=(const sptr<T> &other)
    {
        Drop();
        Set(other.GetRefPtr());
        return *this;
    }
    wptr &operator=(T *other)
    {
        Drop();
        Set(other);
        return *this;
    }

    // A strong reference while the object lives, else empty.
    sptr<T> promote() const
    {
        if (m_refs != nullptr && m_refs->AttemptIncStrongRef()) {
            return sptr<T>(m_ptr, typename sptr<T>::Adopt {});
        }
        return sptr<T>();
    }
    // Never dereference this without promote(): the object may be gone.
    T *GetRefPtr() const { return m_ptr; }
    bool operator==(const wptr &other) const { return m_ptr == other.m_ptr; }
    bool operator!=(const wptr &other) const { return m_ptr != other.m_ptr; }
    bool operator==(const T *other) const { return m_ptr == other; }
    bool operator!=(const T *other) const { return m_ptr != other; }
    int GetWeakRefCount() const { return m_refs != nullptr ? m_refs->GetWeakRefCount() : 0; }

private:
    template <typename O> friend class wptr;

    void Set(T *other)
    {
        m_ptr = other;
        m_refs = other != nullptr ? other->GetRefCounter() : nullptr;
        Hold();
    }
    void Copy(T *ptr, RefCounter *refs)
    {
        m_ptr = ptr;
        m_refs = refs;
        Hold();
    }
    void Hold()
    {
        if (m_refs != nullptr) {
            m_refs->IncRefCount();
            m_refs->IncWeakRefCount();
        }
    }
    void Drop()
    {
        if (m_refs != nullptr) {
            m_refs->DecWeakRefCount();
            m_refs->DecRefCount();
        }
        m_refs = nullptr;
        m_ptr = nullptr;
    }

    T *m_ptr = nullptr;
    RefCounter *m_refs = nullptr;
};

} // namespace OHOS

#endif
