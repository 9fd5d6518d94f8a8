#pragma once

#include <nurlo/Types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace nurlo {

// A dimension count (rank, 0 to 5) and up to five 32-bit dimensions,
// outermost first. Dimensions past the rank are 0. Elements are row-major:
// the stride of dimension i is the product of the dimensions after it.
struct NURLO_API TensorShape {
    static constexpr int kMaxDims = 5;

    int32_t numDims = 0;
    int32_t dimensions[kMaxDims] = {};

    TensorShape() noexcept = default;
    // At most kMaxDims dimensions; more throw std::invalid_argument.
    TensorShape(std::initializer_list<int32_t> dims);

    int32_t rank() const noexcept { return numDims; }
    // Dimension i, or 0 outside the rank.
    int32_t operator[](int i) const noexcept {
        return i >= 0 && i < numDims && i < kMaxDims ? dimensions[i] : 0;
    }
    // Product of all dimensions (0 for rank 0 or any dimension <= 0).
    // Saturates at UINT64_MAX when the product does not fit.
    uint64_t elementCount() const noexcept;
    // Element stride of dimension i (1 for the innermost); 0 outside the rank.
    uint64_t stride(int i) const noexcept;
};

// Same rank and the same dimensions within it.
NURLO_API bool operator==(const TensorShape& a, const TensorShape& b) noexcept;
inline bool operator!=(const TensorShape& a, const TensorShape& b) noexcept { return !(a == b); }

// A typed view of elements with a shape, either over memory it owns (shared
// by all copies) or over memory given by the caller (wrapped, not owned: the
// caller keeps it alive while any copy of the tensor is used).
//
// Copies are shallow: they share the buffer. A reshaped copy is a new view of
// the same buffer with another shape of no more elements. Writing through
// bufMut() of one copy is seen by all of them.
//
// Thread safety: a Tensor object is used by one thread at a time; distinct
// copies may be used on distinct threads, and writers to a shared buffer must
// keep to disjoint elements.
class NURLO_API Tensor {
public:
    // Empty: rank 0, no buffer.
    Tensor() noexcept = default;
    // Owns new zero-filled host memory of shape.elementCount() elements. When
    // the size is 0, overflows or cannot be allocated the tensor keeps its
    // shape but has no buffer: buf(0) is null.
    Tensor(DataType type, const TensorShape& shape);
    Tensor(DataType type, TensorFormat format, const TensorShape& shape);
    // Wraps `data` without copying or owning it.
    Tensor(DataType type, void* data, const TensorShape& shape, MemoryResidence residence);
    Tensor(DataType type, TensorFormat format, void* data, const TensorShape& shape,
           MemoryResidence residence);
    // Reshaped copy: a view of `other`'s buffer with `shape`. Throws
    // std::invalid_argument when `shape` needs more bytes than the buffer
    // holds or `other` has no buffer.
    Tensor(const Tensor& other, const TensorShape& shape);

    Tensor(const Tensor&) = default;
    Tensor(Tensor&&) noexcept;
    Tensor& operator=(const Tensor&) = default;
    Tensor& operator=(Tensor&&) noexcept;
    ~Tensor() = default;

    // Buffer i: this runtime's tensors have one buffer, so only i == 0 gives a
    // pointer; null when there is none.
    const void* buf(int i = 0) const noexcept { return i == 0 ? data_ : nullptr; }
    void* bufMut(int i = 0) noexcept { return i == 0 ? data_ : nullptr; }

    DataType dataType() const noexcept { return type_; }
    TensorFormat format() const noexcept { return format_; }
    MemoryResidence residence() const noexcept { return residence_; }
    const TensorShape& shape() const noexcept { return shape_; }
    // Element stride of dimension i (see TensorShape::stride).
    uint64_t stride(int i) const noexcept { return shape_.stride(i); }
    uint64_t elementCount() const noexcept { return shape_.elementCount(); }
    // elementCount() * getDataTypeSize(dataType()); 0 on overflow.
    uint64_t byteSize() const noexcept;
    // Bytes available in the buffer (at least byteSize() when there is one).
    uint64_t capacity() const noexcept { return capacity_; }
    // Whether the buffer is memory this tensor (and its copies) own.
    bool ownsMemory() const noexcept { return static_cast<bool>(owner_); }
    bool empty() const noexcept { return data_ == nullptr; }

    // Changes this tensor's shape in place, keeping the buffer. False (and
    // nothing changed) when the new shape needs more bytes than capacity().
    bool reshape(const TensorShape& shape) noexcept;

private:
    DataType type_ = DataType::Unknown;
    TensorFormat format_ = TensorFormat::NCHW;
    MemoryResidence residence_ = MemoryResidence::Host;
    TensorShape shape_;
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
    uint64_t capacity_ = 0;
};

}  // namespace nurlo
