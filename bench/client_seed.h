/*
 * Fills a newly set-up database with accounts, shops and client cards drawn from the word lists
 * below. A single Gen supplies the random values, and each call moves its engine on, so adding,
 * removing or reordering calls changes all the data after that point. A card starts with a person,
 * whose first and last name later shape the mailbox, and with a creation stamp that bounds the
 * update stamp. The accounts come first because cards and grants refer to their ids, then the
 * shops, then the cards. A failing step ends the seeding and goes back to the caller as an error
 * Result.
 */
#pragma once
// Client cards as a shop's staff type them: Russian full names in several orders, phone numbers
// in the usual spellings, e-mails that are often missing, addresses, notes with quotes, line
// breaks and back-slashes, ten shops and a few owners. Written through one prepared statement
// in one transaction; the same seed gives the same rows.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/connection.h"
#include "users/store.h"

namespace tarvik::bench {

// Benches that sign in to a seeded database need these same values, since the accounts are created
// from them.
inline constexpr std::string_view kAdminLogin = "bench_admin";
inline constexpr std::string_view kManagerLogin = "bench_manager";
inline constexpr std::string_view kBenchPassword = "bench-password-1";
// Looked up by this exact text during seeding. If the database has no such role, seeding ends with
// NotFound.
inline constexpr std::string_view kManagerRole = "Менеджер по продажам";

namespace seed_detail {

// Surname and patronymic change with gender, so both forms sit side by side and one draw serves
// either. Surnames that don't change repeat the same form.
struct Gendered {
    std::string_view male, female;
};

// In UTF-8 each Cyrillic letter takes two bytes. person() cuts initials by bytes, so entries here
// and among the patronymics must begin with a Cyrillic letter.
inline constexpr std::string_view kMaleNames[] = {
    "Александр", "Алексей", "Андрей",   "Антон",    "Артём",   "Борис",    "Вадим",     "Валерий", "Василий",
    "Виктор",    "Виталий", "Владимир", "Владислав", "Вячеслав", "Геннадий", "Георгий",  "Глеб",    "Григорий",
    "Даниил",    "Денис",   "Дмитрий",  "Евгений",  "Егор",    "Иван",     "Игорь",     "Илья",    "Кирилл",
    "Константин", "Лев",    "Леонид",   "Максим",   "Марк",    "Матвей",   "Михаил",    "Никита",  "Николай",
    "Олег",      "Павел",   "Пётр",     "Роман",    "Руслан",  "Семён",    "Сергей",    "Станислав", "Степан",
    "Тимофей",   "Фёдор",   "Юрий",     "Ярослав"};
inline constexpr std::string_view kFemaleNames[] = {
    "Александра", "Алёна",   "Алина",    "Алла",     "Анастасия", "Ангелина", "Анна",      "Валентина",
    "Валерия",    "Вера",    "Вероника", "Виктория", "Галина",    "Дарья",    "Диана",     "Екатерина",
    "Елена",      "Елизавета", "Жанна",  "Зоя",      "Инна",      "Ирина",    "Карина",    "Кристина",
    "Ксения",     "Лариса",  "Лидия",    "Любовь",   "Людмила",   "Маргарита", "Марина",   "Мария",
    "Надежда",    "Наталья", "Нина",     "Оксана",   "Ольга",     "Полина",   "Светлана",  "Софья",
    "Тамара",     "Татьяна", "Ульяна",   "Юлия",     "Яна"};
inline constexpr Gendered kPatronymics[] = {
    {"Александрович", "Александровна"}, {"Алексеевич", "Алексеевна"},     {"Андреевич", "Андреевна"},
    {"Анатольевич", "Анатольевна"},     {"Борисович", "Борисовна"},       {"Валерьевич", "Валерьевна"},
    {"Васильевич", "Васильевна"},       {"Викторович", "Викторовна"},     {"Владимирович", "Владимировна"},
    {"Вячеславович", "Вячеславовна"},   {"Геннадьевич", "Геннадьевна"},   {"Григорьевич", "Григорьевна"},
    {"Дмитриевич", "Дмитриевна"},       {"Евгеньевич", "Евгеньевна"},     {"Иванович", "Ивановна"},
    {"Игоревич", "Игоревна"},           {"Ильич", "Ильинична"},           {"Константинович", "Константиновна"},
    {"Леонидович", "Леонидовна"},       {"Максимович", "Максимовна"},     {"Михайлович", "Михайловна"},
    {"Никитич", "Никитична"},           {"Николаевич", "Николаевна"},     {"Олегович", "Олеговна"},
    {"Павлович", "Павловна"},           {"Петрович", "Петровна"},         {"Романович", "Романовна"},
    {"Сергеевич", "Сергеевна"},         {"Степанович", "Степановна"},     {"Фёдорович", "Фёдоровна"},
    {"Юрьевич", "Юрьевна"},             {"Ярославович", "Ярославовна"},   {"Кузьмич", "Кузьминична"}};
// Some entries have a hyphen, which stays in the full name and is dropped from the mailbox.
inline constexpr Gendered kSurnames[] = {
    {"Иванов", "Иванова"},       {"Смирнов", "Смирнова"},       {"Кузнецов", "Кузнецова"},
    {"Попов", "Попова"},         {"Васильев", "Васильева"},     {"Петров", "Петрова"},
    {"Соколов", "Соколова"},     {"Михайлов", "Михайлова"},     {"Новиков", "Новикова"},
    {"Фёдоров", "Фёдорова"},     {"Морозов", "Морозова"},       {"Волков", "Волкова"},
    {"Алексеев", "Алексеева"},   {"Лебедев", "Лебедева"},       {"Семёнов", "Семёнова"},
    {"Егоров", "Егорова"},       {"Павлов", "Павлова"},         {"Козлов", "Козлова"},
    {"Степанов", "Степанова"},   {"Николаев", "Николаева"},     {"Орлов", "Орлова"},
    {"Андреев", "Андреева"},     {"Макаров", "Макарова"},       {"Никитин", "Никитина"},
    {"Захаров", "Захарова"},     {"Зайцев", "Зайцева"},         {"Соловьёв", "Соловьёва"},
    {"Борисов", "Борисова"},     {"Яковлев", "Яковлева"},       {"Григорьев", "Григорьева"},
    {"Романов", "Романова"},     {"Воробьёв", "Воробьёва"},     {"Сергеев", "Сергеева"},
    {"Кузьмин", "Кузьмина"},     {"Фролов", "Фролова"},         {"Александров", "Александрова"},
    {"Дмитриев", "Дмитриева"},   {"Королёв", "Королёва"},       {"Гусев", "Гусева"},
    {"Киселёв", "Киселёва"},     {"Ильин", "Ильина"},           {"Максимов", "Максимова"},
    {"Поляков", "Полякова"},     {"Сорокин", "Сорокина"},       {"Виноградов", "Виноградова"},
    {"Ковалёв", "Ковалёва"},     {"Белов", "Белова"},           {"Медведев", "Медведева"},
    {"Антонов", "Антонова"},     {"Тарасов", "Тарасова"},       {"Жуков", "Жукова"},
    {"Баранов", "Баранова"},     {"Филиппов", "Филиппова"},     {"Комаров", "Комарова"},
    {"Давыдов", "Давыдова"},     {"Беляев", "Беляева"},         {"Герасимов", "Герасимова"},
    {"Богданов", "Богданова"},   {"Осипов", "Осипова"},         {"Сидоров", "Сидорова"},
    {"Матвеев", "Матвеева"},     {"Титов", "Титова"},           {"Марков", "Маркова"},
    {"Миронов", "Миронова"},     {"Крылов", "Крылова"},         {"Куликов", "Куликова"},
    {"Карпов", "Карпова"},       {"Власов", "Власова"},         {"Мельников", "Мельникова"},
    {"Денисов", "Денисова"},     {"Гаврилов", "Гаврилова"},     {"Тихонов", "Тихонова"},
    {"Казаков", "Казакова"},     {"Афанасьев", "Афанасьева"},   {"Данилов", "Данилова"},
    {"Савельев", "Савельева"},   {"Тимофеев", "Тимофеева"},     {"Фомин", "Фомина"},
    {"Чернов", "Чернова"},       {"Абрамов", "Абрамова"},       {"Мартынов", "Мартынова"},
    {"Щербаков", "Щербакова"},   {"Назаров", "Назарова"},       {"Калинин", "Калинина"},
    {"Чернышёв", "Чернышёва"},   {"Пономарёв", "Пономарёва"},   {"Журавлёв", "Журавлёва"},
    {"Вишневский", "Вишневская"}, {"Покровский", "Покровская"}, {"Троицкий", "Троицкая"},
    {"Добровольский", "Добровольская"}, {"Шевчук", "Шевчук"},   {"Кравченко", "Кравченко"},
    {"Бондаренко", "Бондаренко"}, {"Ткаченко", "Ткаченко"},     {"Черных", "Черных"},
    {"Седых", "Седых"},          {"Мельник", "Мельник"},        {"Петров-Водкин", "Петрова-Водкина"},
    {"Римский-Корсаков", "Римская-Корсакова"}};

inline constexpr std::string_view kCities[] = {
    "Москва",    "Санкт-Петербург", "Казань",  "Екатеринбург", "Новосибирск", "Нижний Новгород", "Самара",
    "Краснодар", "Ростов-на-Дону",  "Воронеж", "Тула",         "Ярославль",   "Пермь",           "Уфа",
    "Челябинск", "Мытищи",          "Подольск", "Химки"};
inline constexpr std::string_view kStreets[] = {
    "Ленина",      "Гагарина",  "Мира",          "Советская",   "Садовая",     "Пушкина",     "Лесная",
    "Школьная",    "Новая",     "Молодёжная",    "Центральная", "Комсомольская", "Набережная", "Кирова",
    "Московская",  "Октябрьская", "Первомайская", "8 Марта",     "Профсоюзная", "Тверская",    "Чехова",
    "Луговая",     "Заречная",  "Строителей"};
// Quotes, line breaks, tabs and back-slashes are there on purpose: they make the JSON writers take
// their escaping branches.
inline constexpr std::string_view kNotes[] = {
    "Постоянный клиент, скидка 5%",
    "Звонить после 18:00",
    "Предпочитает WhatsApp",
    "Просила перезвонить по поводу дивана \"Честер\"",
    "Доставка только в выходные.\nДомофон не работает, звонить на мобильный",
    "Заказывал кухню в 2021, остался доволен",
    "Не звонить! Только SMS",
    "Макет лежит в \\\\server\\design\\кухни\\2024",
    "Аллергия на латекс — учитывать при примерке",
    "Оплата по безналу, реквизиты в карточке компании",
    "Скидка по карте «Друг»",
    "VIP\tпроверить статус",
    "Рекомендовала подруга (Петрова А.)",
    "Жалоба на сроки доставки, решено",
    "Хочет рассрочку на 6 месяцев",
    "Второй номер — рабочий, звонить с 9 до 18",
    "Забрать старую мебель при доставке",
    "Размер 48-50, рост 176",
};
// Repeated entries act as weights: "direct" fills four of the eleven places, so about 36% of the
// cards get it.
inline constexpr std::string_view kSources[] = {"direct", "direct", "direct",     "direct", "сайт",     "звонок",
                                                "рекомендация", "Авито", "Instagram", "вывеска", "ВКонтакте"};
inline constexpr std::string_view kMailDomains[] = {"mail.ru", "yandex.ru", "gmail.com", "bk.ru",     "inbox.ru",
                                                    "list.ru", "rambler.ru", "ya.ru",    "outlook.com"};
// Must keep ten entries, because the card loop picks a shop with below(10).
inline constexpr std::string_view kShops[] = {
    "Салон на Тверской",  "ТЦ «Европейский»", "Склад-магазин Мытищи", "Салон на Невском", "ТЦ «Мега Химки»",
    "Шоурум Казань",      "Салон Екатеринбург", "Пункт выдачи Подольск", "Салон Самара",  "Интернет-магазин"};

// Latin letters for a Cyrillic word, as people write their mailbox names.
inline std::string translit(std::string_view word) {
    // Each key is one whole two-byte letter, so no key is the start of another and the order of
    // the pairs doesn't matter. Hard and soft signs map to nothing.
    static const std::pair<std::string_view, std::string_view> kMap[] = {
        {"а", "a"},  {"б", "b"},  {"в", "v"},  {"г", "g"},   {"д", "d"},  {"е", "e"},  {"ё", "e"},  {"ж", "zh"},
        {"з", "z"},  {"и", "i"},  {"й", "y"},  {"к", "k"},   {"л", "l"},  {"м", "m"},  {"н", "n"},  {"о", "o"},
        {"п", "p"},  {"р", "r"},  {"с", "s"},  {"т", "t"},   {"у", "u"},  {"ф", "f"},  {"х", "kh"}, {"ц", "ts"},
        {"ч", "ch"}, {"ш", "sh"}, {"щ", "sch"}, {"ъ", ""},   {"ы", "y"},  {"ь", ""},   {"э", "e"},  {"ю", "yu"},
        {"я", "ya"}, {"А", "a"},  {"Б", "b"},  {"В", "v"},   {"Г", "g"},  {"Д", "d"},  {"Е", "e"},  {"Ё", "e"},
        {"Ж", "zh"}, {"З", "z"},  {"И", "i"},  {"Й", "y"},   {"К", "k"},  {"Л", "l"},  {"М", "m"},  {"Н", "n"},
        {"О", "o"},  {"П", "p"},  {"Р", "r"},  {"С", "s"},   {"Т", "t"},  {"У", "u"},  {"Ф", "f"},  {"Х", "kh"},
        {"Ц", "ts"}, {"Ч", "ch"}, {"Ш", "sh"}, {"Щ", "sch"}, {"Э", "e"},  {"Ю", "yu"}, {"Я", "ya"}};
    std::string out;
    // Walks by bytes and steps over a whole letter at each match: "Юлия" gives "yu", "l", "i",
    // "ya", so "yuliya".
    for (std::size_t i = 0; i < word.size();) {
        bool matched = false;
        for (const auto& [from, to] : kMap) {
            // Near the end of the word substr returns what is left, so the comparison can't read
            // past it.
            if (word.substr(i, from.size()) == from) {
                out += to;
                i += from.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            // A byte with no entry is copied as it stands, except the hyphen: "Петров-Водкин"
            // becomes "petrovvodkin".
            if (word[i] != '-') out += word[i];
            ++i;
        }
    }
    return out;
}

// Source of all random values here. A copy would repeat the draws of the original, so one object
// has to be shared by reference.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1 and needs n above zero. The remainder is taken on unsigned values, so it
    // can't be negative.
    int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    // The draw is 0 to 99, so 0 never succeeds and 100 always does.
    bool chance(int percent) { return below(100) < percent; }
    template <class T, std::size_t N>
    const T& pick(const T (&list)[N]) {
        // Returns a reference into the list itself. The tables here live as long as the program,
        // so callers may hold on to it.
        return list[below(static_cast<int>(N))];
    }
    // Built as text because leading zeros count: "07" must stay two digits long.
    std::string digits(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + below(10)));
        return s;
    }
    std::string uuid() {
        std::uint64_t a = rng_(), b = rng_();
        // Has the shape of a version 4 UUID: the third group starts with 4, and the fourth has its
        // top two bits set to 10, so it starts with 8, 9, a or b. The bits come from the seeded
        // engine, so they follow the seed.
        return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                           0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
    }
    // A time stamp between 2019 and mid-2026, sometimes with milliseconds, as the program writes them.
    std::string stamp(std::int64_t not_before = 1546300800) {
        // The upper limit itself is not reached. If not_before is at or past it, the span becomes
        // 1 and the result is not_before, which also avoids a zero divisor.
        const std::int64_t span = std::max<std::int64_t>(1, 1780000000 - not_before);
        std::int64_t t = not_before + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(span));
        // Kept in whole seconds, without the fraction added below, so the caller can use it as the
        // lower limit of a later stamp.
        last_stamp_ = t;
        std::time_t tt = t;
        std::tm tm{};
        // Broken down in UTC, which the fixed +00:00 at the end depends on.
        gmtime_r(&tt, &tm);
        std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // The fraction is 001 to 999, so ".000" is never written. As text, a stamp without a
        // fraction sorts before one with a fraction in the same second, because '+' comes before
        // '.'.
        if (chance(40)) s += fmt::format(".{:03}", 1 + below(999));
        return s + "+00:00";
    }
    // Belongs to the latest stamp() call and is 0 before the first, so read it before asking for
    // another stamp.
    std::int64_t last_stamp() const { return last_stamp_; }

    // A mobile (or now and then a city) number in one of the spellings people use.
    std::string phone() {
        // A three-digit code beginning with 9 and groups of 3, 2 and 2 digits. With the leading 7
        // or 8 that makes eleven digits in each spelling.
        std::string code = "9" + digits(2), a = digits(3), b = digits(2), c = digits(2);
        // The limits are cumulative, so each share is the gap to the one before: 35%, 15%, 15%,
        // 10%, 8%, 7%, 4%, 4% and 2%.
        int r = below(100);
        if (r < 35) return fmt::format("+7 ({}) {}-{}-{}", code, a, b, c);
        if (r < 50) return fmt::format("8 {} {} {} {}", code, a, b, c);
        if (r < 65) return fmt::format("8{}{}{}{}", code, a, b, c);
        if (r < 75) return fmt::format("+7{}{}{}{}", code, a, b, c);
        if (r < 83) return fmt::format("+7 {} {}-{}-{}", code, a, b, c);
        if (r < 90) return fmt::format("8({}){}-{}-{}", code, a, b, c);
        if (r < 94) return fmt::format("+7-{}-{}-{}-{}", code, a, b, c);
        // The mobile code is replaced by one of two city codes, and the other digits are used as
        // drawn.
        if (r < 98) return fmt::format("+7 ({}) {}-{}-{}", chance(50) ? "495" : "812", a, b, c);
        // The last 2% put two numbers into one field, so a phone value can't be taken as a single
        // number.
        return fmt::format("+7 ({}) {}-{}-{}, 8 9{} {} {} {}", code, a, b, c, digits(2), digits(3), digits(2),
                           digits(2));
    }

    // The name parts are kept beside the full text because that may be shortened, reordered or
    // lack the surname.
    struct Person {
        std::string full_name;
        std::string first, last;  // for the mailbox
    };
    Person person() {
        bool female = chance(55);
        // Only the chosen list is drawn from, so one draw is used for either gender.
        std::string first(female ? pick(kFemaleNames) : pick(kMaleNames));
        const Gendered& s = pick(kSurnames);
        const Gendered& p = pick(kPatronymics);
        // The same gender picks both forms, so the parts of a name agree.
        std::string last(female ? s.female : s.male), middle(female ? p.female : p.male);
        // Called at once to choose the written form: 68% have all three parts, and the rest leave
        // out, swap or shorten some.
        std::string full = [&]() -> std::string {
            int r = below(100);
            if (r < 68) return fmt::format("{} {} {}", last, first, middle);
            if (r < 80) return fmt::format("{} {}", last, first);
            if (r < 86) return fmt::format("{} {}", first, last);
            // Two bytes are one Cyrillic letter here, so Иванов Пётр Ильич becomes "Иванов П. И.".
            if (r < 91) return fmt::format("{} {}. {}.", last, first.substr(0, 2), middle.substr(0, 2));  // one letter
            if (r < 94) return first;
            // Two spaces in front and one behind, kept as typed, so seeded names are not all
            // trimmed.
            if (r < 96) return fmt::format("  {} {} ", last, first);  // typed in a hurry
            return fmt::format("{} {} ({})", last, first, chance(50) ? "жена Сергея" : "через Ольгу");
        }();
        // Moving the parts is fine at this point because the full text has already been built from
        // them.
        return {std::move(full), std::move(first), std::move(last)};
    }

    // About a third of the people have no e-mail, which is stored as NULL and not as an empty
    // text.
    std::optional<std::string> email(const Person& p) {
        if (chance(32)) return std::nullopt;
        std::string first = translit(p.first), last = translit(p.last);
        std::string domain(pick(kMailDomains));
        std::string box = [&] {
            int r = below(100);
            // The name is Latin by now, so one byte is one letter: "yuliya" gives "y".
            if (r < 30) return fmt::format("{}.{}", first.substr(0, 1), last);
            if (r < 55) return fmt::format("{}{}", last, 70 + below(30));  // a year of birth
            if (r < 75) return fmt::format("{}_{}", first, last);
            if (r < 90) return fmt::format("{}.{}{}", first, last, below(1000));
            // substr takes what there is if the name is shorter than three letters.
            return fmt::format("{}{}", first.substr(0, 3), digits(4));
        }();
        std::string mail = box + "@" + domain;
        // One address in fifty starts with a capital. The text always contains "@", so it has a
        // first character, and the cast is needed because toupper is undefined for negative
        // values.
        if (chance(2)) mail[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mail[0])));
        return mail;
    }

    std::string address() {
        // A missing address is an empty text, unlike a missing e-mail, which is NULL.
        if (chance(22)) return "";
        std::string city(pick(kCities)), street(pick(kStreets));
        int house = 1 + below(120), flat = 1 + below(300);
        // Cumulative limits again: the seven forms get 45%, 15%, 12%, 10%, 8%, 7% and 3%.
        int r = below(100);
        if (r < 45) return fmt::format("г. {}, ул. {}, д. {}, кв. {}", city, street, house, flat);
        if (r < 60) return fmt::format("{}, ул. {}, {}-{}", city, street, house, flat);
        // The leading number is one digit from 1 to 6 and five padded digits, so it is always six
        // long and never starts with zero: 3 and 42 give 300042.
        if (r < 72)
            return fmt::format("{}{:05}, г. {}, пр-т {}, д. {}, корп. {}, кв. {}", 1 + below(6), below(100000), city,
                               street, house, 1 + below(4), flat);
        if (r < 82) return fmt::format("г. {}, ул. {}, д. {}", city, street, house);
        if (r < 90) return fmt::format("{}, {} {}, офис {}", city, street, house, 100 + below(400));
        // This form holds a line break, so addresses as well as notes need escaping in JSON.
        if (r < 97) return fmt::format("г. {}, ул. {}, д. {}, кв. {}\nподъезд {}, код {}К", city, street, house, flat,
                                       1 + below(8), below(100));
        return fmt::format("СНТ \"{}\", участок {}", street, below(300));
    }

    std::string note() {
        if (chance(45)) return "";
        std::string n(pick(kNotes));
        // Days stop at 28, so the date exists in any month, and the years run from 2019 to 2025.
        if (chance(20)) n = fmt::format("{:02}.{:02}.20{}: {}", 1 + below(28), 1 + below(12), 19 + below(7), n);
        // The second note is drawn from the same list and may repeat the first.
        if (chance(15)) n += "; " + std::string(pick(kNotes));
        return n;
    }

private:
    std::mt19937_64 rng_;
    std::int64_t last_stamp_ = 0;
};

}  // namespace seed_detail

// The ids a bench needs to act as either account. The sellers' ids stay inside the seeding.
struct SeededUsers {
    std::int64_t admin = 0;    // superuser
    std::int64_t manager = 0;  // sales manager: owns a tenth of the cards, holds grants on a hundredth
};

// Writes the accounts, ten shops and `clients` live cards (and one deleted for every hundred)
// into a database that db::open_database has set up.
inline Result<SeededUsers> seed_installation(db::Db& db, int clients, std::uint64_t seed) {
    using namespace seed_detail;
    Gen g(seed);
    SeededUsers out;
    // Accounts are made by the initial one, the only superuser of a new database.
    const std::int64_t initial =
        TRY(db.scalar_int("SELECT id FROM users WHERE is_superuser = 1 ORDER BY id LIMIT 1"));
    // Creates an active-flagged account with the shared password and returns its id. An error
    // leaves this lambda first, and the TRY around each call then passes it on to the caller.
    auto user = [&](std::string_view login, std::string_view full_name, bool superuser) -> Result<std::int64_t> {
        users::UserInput in{std::string(login), std::string(full_name), "", std::string(kBenchPassword), true,
                            superuser};
        return TRY(users::insert_user(db, in, initial)).id;
    };
    out.admin = TRY(user(kAdminLogin, "Администратор Системы", true));
    out.manager = TRY(user(kManagerLogin, "Смирнова Ольга Викторовна", false));
    auto role = TRY(users::find_role_by_name(db, kManagerRole));
    // An absent role is a successful lookup with an empty result, so it needs its own check after
    // TRY.
    if (!role) return fail(ErrorKind::NotFound, std::string(kManagerRole));
    TRY(users::upsert_user_role(db, out.manager, role->id, std::nullopt, std::nullopt));
    std::vector<std::int64_t> staff;
    // Five sellers who own most of the cards. One has an empty full name, so lists that show
    // owners meet that case too.
    for (auto [login, name] : {std::pair{"seller1", "Кузнецов Андрей"}, {"seller2", "Лебедева Мария Игоревна"},
                               {"seller3", ""}, {"seller4", "Орлов Д. С."}, {"seller5", "Тихонова Анна"}})
        staff.push_back(TRY(user(login, name, false)));

    const std::string devices[] = {g.uuid(), g.uuid(), g.uuid()};
    // The accounts are already written by now. Shops, cards and grants share this transaction and
    // become visible to other connections together.
    auto tx = TRY(db::Transaction::begin(db));
    std::vector<std::int64_t> shops;
    {
        auto st = TRY(db.prepare(
            "INSERT INTO shops (record_uid, updated_utc, device_id, name, address, phone, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2, ?2)"));
        for (auto name : kShops) {
            // The stamp is bound once as ?2 and used for three columns, so a shop's creation and
            // update times agree.
            st.bind_all(g.uuid(), g.stamp(), devices[0], name, g.address(), g.phone());
            TRY(st.run());
            TRY(st.reset());
            // Must be read before the next insert on this connection, which would replace the
            // value.
            shops.push_back(db.last_insert_rowid());
        }
    }
    // ?2 fills both updated_utc and updated_at, while the creation time comes separately as ?13.
    // No card gets a company.
    auto st = TRY(db.prepare(
        "INSERT INTO clients (record_uid, updated_utc, revision, device_id, deleted, full_name, phone, email, "
        "delivery_address, source, note, company_id, shop_id, created_at, updated_at, created_by_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, ?13, ?2, ?14)"));
    // Adds one card per full hundred: 100,000 clients make 101,000 rows.
    const int total = clients + clients / 100;
    for (int i = 0; i < total; ++i) {
        auto p = g.person();
        std::string created = g.stamp();
        // 60% of the cards were never changed after creation. For the others last_stamp() still
        // holds the creation second, so the new stamp is drawn from that second on.
        std::string updated = g.chance(60) ? created : g.stamp(g.last_stamp());
        // Shares by cumulative limits: 5% admin, 10% manager, 75% spread over the sellers and 10%
        // without an owner.
        auto owner = [&]() -> std::optional<std::int64_t> {
            int r = g.below(100);
            if (r < 5) return out.admin;
            if (r < 15) return out.manager;
            if (r < 90) return staff[static_cast<std::size_t>(g.below(static_cast<int>(staff.size())))];
            return std::nullopt;
        }();
        // Every 101st row is deleted, starting with i = 100, which leaves exactly the asked number
        // live: 150 clients make 151 rows, one of them deleted.
        st.bind_all(g.uuid(), updated, 1 + g.below(4), devices[g.below(3)], i % 101 == 100, p.full_name, g.phone(),
                    g.email(p), g.address(), std::string(g.pick(kSources)), g.note(),
                    shops[static_cast<std::size_t>(g.below(10))], created, owner);
        TRY(st.run());
        TRY(st.reset());
    }
    // Takes ids 7, 107, 207 and so on, giving 1,010 grants for 101,000 cards numbered from 1. The
    // choice ignores owner and deletion, so it can include the manager's own cards and deleted
    // ones.
    TRY(db.execute("INSERT INTO client_contact_grants (client_id, user_id, granted_by_id, granted_at, source) "
                   "SELECT id, ?1, ?2, '2025-03-01T10:00:00+00:00', 'manual' FROM clients WHERE id % 100 = 7",
                   out.manager, out.admin));
    TRY(tx.commit());
    // Gathers the planner's statistics once the rows are in place. On empty tables they would say
    // nothing about the data being measured.
    TRY(db.exec_batch("ANALYZE"));
    return out;
}

}  // namespace tarvik::bench
