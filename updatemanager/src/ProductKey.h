#pragma once
// ProductKey: a product's identity (SKU or decimal product id, product type).
// Equality on both strings; ordering byte-wise on (SKU, type), the ordering of every product table.

#include <string>
#include <utility>

namespace Vandrel::UpdateManager {

namespace ProductType {
extern const std::string kSoft;      // "soft"
extern const std::string kFirmware;  // "firmware"
extern const std::string kManual;    // "manual"
}  // namespace ProductType

class ProductKey {
public:
    ProductKey() = default;
    ProductKey(std::string sku, std::string type) : mSku(std::move(sku)), mType(std::move(type)) {}
    explicit ProductKey(const std::pair<std::string, std::string>& key) : mSku(key.first), mType(key.second) {}

    friend bool operator==(const ProductKey& a, const ProductKey& b) { return a.mSku == b.mSku && a.mType == b.mType; }
    friend bool operator!=(const ProductKey& a, const ProductKey& b) { return !(a == b); }
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    friend bool operator<(const ProductKey& a, const ProductKey& b)
    {
        const int bySku = a.mSku.compare(b.mSku);
        return bySku != 0 ? bySku < 0 : a.mType.compare(b.mType) < 0;
    }
    friend bool operator>(const ProductKey& a, const ProductKey& b) { return b < a; }
    friend bool operator>=(const ProductKey& a, const ProductKey& b) { return !(a < b); }
    friend bool operator<=(const ProductKey& a, const ProductKey& b) { return !(b < a); }

    std::string mSku;
    std::string mType;
};

}  // namespace Vandrel::UpdateManager
