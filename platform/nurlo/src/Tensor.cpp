/*
 * Describes typed memory blocks by shape and keeps tensors under names. The size helpers turn a
 * type and a shape into a byte count, where 0 stands for unusable: an empty shape, an unknown type
 * or an overflow. Constructors and reshape build on that count: a tensor either allocates zeroed
 * memory that it owns or wraps the caller's pointer, and capacity_ bounds a later reshape.
 * BindContext holds its tensors in insertion order and refuses a name it already has.
 */
#include <nurlo/BindContext.h>
#include <nurlo/Tensor.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace nurlo {
namespace {

// Owned tensor memory is aligned for any vector unit the compute library uses.
constexpr size_t kTensorAlignment = 64;

uint64_t bytesFor(DataType type, const TensorShape& shape) {
    const uint64_t count = shape.elementCount();
    const uint64_t size = getDataTypeSize(type);
    // The division tests for overflow before the product is formed. A count that elementCount
    // saturated to the maximum also ends as 0 here for element sizes of 2 and more.
    if (count == 0 || size == 0 || count > std::numeric_limits<uint64_t>::max() / size) return 0;
    return count * size;
}

}  // namespace

const char* getStatusString(Status status) noexcept {
    return getStatusString(static_cast<int32_t>(status));
}

const char* getStatusString(int32_t status) noexcept {
    static const char* const kTexts[] = {"Error",
                                         "Out of Memory",
                                         "CuDNN Error",
                                         "Arguments Error",
                                         "Device Initialization Error",
                                         "Compute Devices are unavailable",
                                         "CUDA Error",
                                         "Invalid Plan",
                                         "Not implemented",
                                         "Not supported",
                                         "Not initialized",
                                         "NPU Error"};
    // Codes start at 1, so code 1 reads kTexts[0] and code 12 reads kTexts[11]; 0, negative and
    // larger codes give "Unknown".
    return status >= 1 && status <= 12 ? kTexts[status - 1] : "Unknown";
}

size_t getDataTypeSize(DataType type) noexcept {
    switch (type) {
        case DataType::UInt8:
        case DataType::Int8:
            return 1;
        case DataType::UInt16:
        case DataType::Int16:
        case DataType::Float16:
            return 2;
        case DataType::UInt32:
        case DataType::Int32:
        case DataType::Float32:
            return 4;
        case DataType::UInt64:
        case DataType::Int64:
        case DataType::Float64:
            return 8;
        // A size of 0 makes bytesFor return 0, so a tensor of such a type gets no memory and
        // refuses every reshape.
        default:
            return 0;
    }
}

TensorShape::TensorShape(std::initializer_list<int32_t> dims) {
    // Checked before the copy, which would otherwise write past the end of dimensions.
    if (dims.size() > static_cast<size_t>(kMaxDims))
        throw std::invalid_argument("TensorShape: more than 5 dimensions");
    for (int32_t d : dims) dimensions[numDims++] = d;
}

uint64_t TensorShape::elementCount() const noexcept {
    if (numDims <= 0 || numDims > kMaxDims) return 0;
    uint64_t count = 1;
    for (int i = 0; i < numDims; ++i) {
        if (dimensions[i] <= 0) return 0;
        const uint64_t d = static_cast<uint64_t>(dimensions[i]);
        // Saturates instead of wrapping, since a small wrapped count could pass the size checks
        // that rely on this function.
        if (count > std::numeric_limits<uint64_t>::max() / d)
            return std::numeric_limits<uint64_t>::max();
        count *= d;
    }
    return count;
}

// Distance in elements between neighbours along dimension i, the last dimension being contiguous:
// shape {2, 3, 4} gives 12, 4 and 1 for i = 0, 1 and 2. A later dimension of 0 or less makes the
// stride 0.
uint64_t TensorShape::stride(int i) const noexcept {
    if (i < 0 || i >= numDims || numDims > kMaxDims) return 0;
    uint64_t s = 1;
    for (int k = i + 1; k < numDims; ++k)
        s *= static_cast<uint64_t>(dimensions[k] > 0 ? dimensions[k] : 0);
    return s;
}

bool operator==(const TensorShape& a, const TensorShape& b) noexcept {
    if (a.numDims != b.numDims) return false;
    for (int i = 0; i < a.numDims && i < TensorShape::kMaxDims; ++i)
        if (a.dimensions[i] != b.dimensions[i]) return false;
    return true;
}

Tensor::Tensor(DataType type, const TensorShape& shape) : Tensor(type, TensorFormat::NCHW, shape) {}

Tensor::Tensor(DataType type, TensorFormat format, const TensorShape& shape)
    : type_(type), format_(format), shape_(shape) {
    const uint64_t bytes = bytesFor(type, shape);
    // An unusable size returns early, without an exception and before data_ is set. The second
    // test keeps the rounding below from overflowing.
    if (bytes == 0 || bytes > std::numeric_limits<size_t>::max() - kTensorAlignment) return;
    // aligned_alloc is given a multiple of the alignment: 100 bytes become (100 + 63) / 64 * 64 =
    // 128.
    const size_t rounded =
        (static_cast<size_t>(bytes) + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
    void* memory = std::aligned_alloc(kTensorAlignment, rounded);
    if (!memory) return;
    std::memset(memory, 0, rounded);
    owner_ = std::shared_ptr<void>(memory, [](void* p) { std::free(p); });
    data_ = memory;
    // The padding counts as capacity, so a tensor made with 100 bytes can later be reshaped to
    // 128.
    capacity_ = rounded;
}

Tensor::Tensor(DataType type, void* data, const TensorShape& shape, MemoryResidence residence)
    : Tensor(type, TensorFormat::NCHW, data, shape, residence) {}

// Wraps memory without taking ownership: owner_ is not set, so the caller must keep the block
// alive while the tensor is in use. A null pointer gives capacity 0, which makes every reshape
// fail.
Tensor::Tensor(DataType type, TensorFormat format, void* data, const TensorShape& shape,
               MemoryResidence residence)
    : type_(type), format_(format), residence_(residence), shape_(shape), data_(data) {
    capacity_ = data ? bytesFor(type, shape) : 0;
}

Tensor::Tensor(const Tensor& other, const TensorShape& shape) : Tensor(other) {
    if (!data_ || !reshape(shape))
        throw std::invalid_argument("Tensor: the new shape does not fit the buffer");
}

Tensor::Tensor(Tensor&& other) noexcept
    : type_(other.type_),
      format_(other.format_),
      residence_(other.residence_),
      shape_(other.shape_),
      owner_(std::move(other.owner_)),
      data_(other.data_),
      capacity_(other.capacity_) {
    other = Tensor();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this != &other) {
        type_ = other.type_;
        format_ = other.format_;
        residence_ = other.residence_;
        shape_ = other.shape_;
        // May free the block this tensor held before. The raw fields are merely copied, so the
        // source is cleared below; otherwise it would still point at memory it no longer keeps
        // alive.
        owner_ = std::move(other.owner_);
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.type_ = DataType::Unknown;
        other.format_ = TensorFormat::NCHW;
        other.residence_ = MemoryResidence::Host;
        other.shape_ = TensorShape();
        other.owner_.reset();
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

uint64_t Tensor::byteSize() const noexcept { return bytesFor(type_, shape_); }

bool Tensor::reshape(const TensorShape& shape) noexcept {
    const uint64_t bytes = bytesFor(type_, shape);
    // A refusal leaves the old shape in place. The contents are neither moved nor cleared in
    // either case.
    if (bytes == 0 || bytes > capacity_) return false;
    shape_ = shape;
    return true;
}

BindContext::BindContext(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) add(e.first, e.second);
}

BindContext::BindContext(std::vector<Entry> entries) {
    for (auto& e : entries) add(std::move(e.first), std::move(e.second));
}

bool BindContext::add(std::string name, Tensor tensor) {
    // The first entry under a name wins. The constructors ignore this result, so a later duplicate
    // in their list is dropped.
    if (find(name)) return false;
    entries_.emplace_back(std::move(name), std::move(tensor));
    return true;
}

// The pointer leads into entries_, so a later add can invalidate it when the vector grows.
const Tensor* BindContext::find(const std::string& name) const noexcept {
    for (const auto& e : entries_)
        if (e.first == name) return &e.second;
    return nullptr;
}

}  // namespace nurlo
