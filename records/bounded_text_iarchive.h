#pragma once
// A Boost text input archive that refuses lengths and counts the input cannot
// hold.
//
// The stock text_iarchive sizes a string or a list from the number in the
// file before reading a byte of it, so a damaged or hostile configuration
// file with a count like 9999999999 makes it allocate (and zero) gigabytes,
// and it does not notice a string cut short at the end of the input. This
// archive reads the same format and checks every string length and element
// count against what is left of the input first.
#include <cstddef>
#include <istream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

namespace kestrel {

/// Text input archive (same format as boost::archive::text_iarchive) over an
/// input of known size. Throws boost::archive::archive_exception with code
/// input_stream_error when a string length exceeds the remaining input, an
/// element count exceeds half of it (every element takes at least two
/// characters), or a string ends early.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
public:
    /// Reads the archive header from `is` at once; `input_size` is the number
    /// of bytes `is` holds from its current position on.
    bounded_text_iarchive(std::istream& is, std::size_t input_size);
    ~bounded_text_iarchive() override = default;

protected:
    friend class boost::archive::detail::interface_iarchive<bounded_text_iarchive>;
    friend class boost::archive::load_access;
    friend class boost::archive::basic_text_iarchive<bounded_text_iarchive>;

    using boost::archive::text_iarchive_impl<bounded_text_iarchive>::load;
    void load(std::string& s);
    void load(boost::serialization::collection_size_type& count);

private:
    /// Bytes of the input not consumed yet.
    [[nodiscard]] std::size_t remaining();

    std::streamoff start_;
    std::size_t input_size_;
};

}  // namespace kestrel
