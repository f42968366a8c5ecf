/*
 * Gives the store and the operations one shared vocabulary: the allowed kinds of record and types
 * of field, and the shapes of a definition. A write arrives as CustomFieldInput, is checked
 * against the two arrays and copied into a CustomField, the form in which a row is stored and read
 * back. The fields() tables tie names to struct members, so a member added to a struct needs its
 * entry there too.
 */
#pragma once
// User-defined fields of orders, leads, clients, warehouses and products: the definition as
// stored, the input that creates or changes one, and the value of one field of one record.
// Definitions and values stay on the installation where they were written.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.h"

namespace tarvik::customfields {

// A kind added here passes the entity check in operations.cpp at once; it needs its codenames
// there too, since an empty codename skips the permission check.
inline constexpr std::array<std::string_view, 5> kEntityTypes = {"order", "lead", "client", "warehouse", "product"};
// A type with no branch in check_value, such as "string" or "url", is limited by the field's own
// pattern alone.
inline constexpr std::array<std::string_view, 10> kFieldTypes = {"string", "number", "date",  "boolean", "select",
                                                                 "multiselect", "text", "phone", "email", "url"};

bool is_entity_type(std::string_view s);
bool is_field_type(std::string_view s);

struct CustomField {
    std::int64_t id = 0;
    std::string entity_type;
    std::string field_name;
    std::string field_label;
    std::string field_type;
    bool is_required = false;
    // Stands in for a record with no stored row and is converted like a stored value: "1" on a
    // boolean field reads as true.
    std::string default_value;
    std::string validation_regex;
    std::string validation_error_message;
    std::vector<std::string> options;
    std::string placeholder;
    std::int64_t sort_order = 0;
    // An inactive field still appears when a record's values are read, but a save refuses its name
    // as unknown.
    bool is_active = true;
    std::string created_at;
    std::string updated_at;

    static constexpr std::string_view kTable = "custom_fields";
    // The options' column holds them as JSON text; one that does not read lists none.
    static constexpr auto fields() {
        using R = CustomField;
        using rec::field;
        return rec::fields(field("id", &R::id, rec::Key), field("entity_type", &R::entity_type),
                           field("field_name", &R::field_name), field("field_label", &R::field_label),
                           field("field_type", &R::field_type), field("is_required", &R::is_required),
                           field("default_value", &R::default_value), field("validation_regex", &R::validation_regex),
                           field("validation_error_message", &R::validation_error_message),
                           field("options", &R::options, rec::Lenient), field("placeholder", &R::placeholder),
                           field("sort_order", &R::sort_order), field("is_active", &R::is_active),
                           field("created_at", &R::created_at, rec::Fixed), field("updated_at", &R::updated_at));
    }
};

// from_input copies every member, so an update carries a whole definition and not a patch.
struct CustomFieldInput {
    std::string entity_type = "order";
    std::string field_name;
    std::string field_label;
    std::string field_type = "string";
    bool is_required = false;
    std::string default_value;
    std::string validation_regex;
    std::string validation_error_message;
    std::vector<std::string> options;
    std::string placeholder;
    std::int64_t sort_order = 0;
    bool is_active = true;

    static constexpr auto fields() {
        using R = CustomFieldInput;
        using rec::field;
        return rec::fields(field("entity_type", &R::entity_type), field("field_name", &R::field_name),
                           field("field_label", &R::field_label), field("field_type", &R::field_type),
                           field("is_required", &R::is_required), field("default_value", &R::default_value),
                           field("validation_regex", &R::validation_regex),
                           field("validation_error_message", &R::validation_error_message),
                           field("options", &R::options), field("placeholder", &R::placeholder),
                           field("sort_order", &R::sort_order), field("is_active", &R::is_active));
    }
};

// The list filter of the definitions: the command's `entityType`, the route's `entity_type`.
struct FieldFilter {
    // Absent and empty mean the same: definitions of all kinds are listed.
    std::optional<std::string> entity_type;
    static constexpr auto fields() { return rec::fields(rec::field("entity_type", &FieldFilter::entity_type)); }
};

}  // namespace tarvik::customfields
