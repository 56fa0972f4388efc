#include "access/names/GeoTables.h"

// Country codes in the order of the GeoIP Legacy country table; index i is
// bit i of a country set.
const char* const kGeoCountryCodes[kGeoCountryCount] = {
    "--", "AP", "EU", "AD", "AE", "AF", "AG", "AI", "AL", "AM", "CW", "AO", "AQ", "AR", "AS", "AT",
    "AU", "AW", "AZ", "BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BM", "BN", "BO", "BR",
    "BS", "BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM",
    "CN", "CO", "CR", "CU", "CV", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
    "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "SX", "GA", "GB", "GD", "GE",
    "GF", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
    "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IN", "IO", "IQ", "IR", "IS", "IT", "JM", "JO", "JP",
    "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC", "LI", "LK",
    "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "MG", "MH", "MK", "ML", "MM", "MN", "MO",
    "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG",
    "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM",
    "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RU", "RW", "SA", "SB", "SC", "SD", "SE",
    "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "ST", "SV", "SY", "SZ", "TC", "TD",
    "TF", "TG", "TH", "TJ", "TK", "TM", "TN", "TO", "TL", "TR", "TT", "TV", "TW", "TZ", "UA", "UG",
    "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "RS",
    "ZA", "ZM", "ME", "ZW", "A1", "A2", "O1", "AX", "GG", "IM", "JE", "BL", "MF", "BQ",
};

// English names, Latin-1 text, one per code.
const char* const kGeoCountryNames[kGeoCountryCount] = {
    "N/A",  // --
    "Asia/Pacific Region",  // AP
    "Europe",  // EU
    "Andorra",  // AD
    "United Arab Emirates",  // AE
    "Afghanistan",  // AF
    "Antigua and Barbuda",  // AG
    "Anguilla",  // AI
    "Albania",  // AL
    "Armenia",  // AM
    "Cura\xe7" "ao",  // CW
    "Angola",  // AO
    "Antarctica",  // AQ
    "Argentina",  // AR
    "American Samoa",  // AS
    "Austria",  // AT
    "Australia",  // AU
    "Aruba",  // AW
    "Azerbaijan",  // AZ
    "Bosnia and Herzegovina",  // BA
    "Barbados",  // BB
    "Bangladesh",  // BD
    "Belgium",  // BE
    "Burkina Faso",  // BF
    "Bulgaria",  // BG
    "Bahrain",  // BH
    "Burundi",  // BI
    "Benin",  // BJ
    "Bermuda",  // BM
    "Brunei Darussalam",  // BN
    "Bolivia",  // BO
    "Brazil",  // BR
    "Bahamas",  // BS
    "Bhutan",  // BT
    "Bouvet Island",  // BV
    "Botswana",  // BW
    "Belarus",  // BY
    "Belize",  // BZ
    "Canada",  // CA
    "Cocos (Keeling) Islands",  // CC
    "Congo, The Democratic Republic of the",  // CD
    "Central African Republic",  // CF
    "Congo",  // CG
    "Switzerland",  // CH
    "Cote D'Ivoire",  // CI
    "Cook Islands",  // CK
    "Chile",  // CL
    "Cameroon",  // CM
    "China",  // CN
    "Colombia",  // CO
    "Costa Rica",  // CR
    "Cuba",  // CU
    "Cape Verde",  // CV
    "Christmas Island",  // CX
    "Cyprus",  // CY
    "Czech Republic",  // CZ
    "Germany",  // DE
    "Djibouti",  // DJ
    "Denmark",  // DK
    "Dominica",  // DM
    "Dominican Republic",  // DO
    "Algeria",  // DZ
    "Ecuador",  // EC
    "Estonia",  // EE
    "Egypt",  // EG
    "Western Sahara",  // EH
    "Eritrea",  // ER
    "Spain",  // ES
    "Ethiopia",  // ET
    "Finland",  // FI
    "Fiji",  // FJ
    "Falkland Islands (Malvinas)",  // FK
    "Micronesia, Federated States of",  // FM
    "Faroe Islands",  // FO
    "France",  // FR
    "Sint Maarten (Dutch part)",  // SX
    "Gabon",  // GA
    "United Kingdom",  // GB
    "Grenada",  // GD
    "Georgia",  // GE
    "French Guiana",  // GF
    "Ghana",  // GH
    "Gibraltar",  // GI
    "Greenland",  // GL
    "Gambia",  // GM
    "Guinea",  // GN
    "Guadeloupe",  // GP
    "Equatorial Guinea",  // GQ
    "Greece",  // GR
    "South Georgia and the South Sandwich Islands",  // GS
    "Guatemala",  // GT
    "Guam",  // GU
    "Guinea-Bissau",  // GW
    "Guyana",  // GY
    "Hong Kong",  // HK
    "Heard Island and McDonald Islands",  // HM
    "Honduras",  // HN
    "Croatia",  // HR
    "Haiti",  // HT
    "Hungary",  // HU
    "Indonesia",  // ID
    "Ireland",  // IE
    "Israel",  // IL
    "India",  // IN
    "British Indian Ocean Territory",  // IO
    "Iraq",  // IQ
    "Iran, Islamic Republic of",  // IR
    "Iceland",  // IS
    "Italy",  // IT
    "Jamaica",  // JM
    "Jordan",  // JO
    "Japan",  // JP
    "Kenya",  // KE
    "Kyrgyzstan",  // KG
    "Cambodia",  // KH
    "Kiribati",  // KI
    "Comoros",  // KM
    "Saint Kitts and Nevis",  // KN
    "Korea, Democratic People's Republic of",  // KP
    "Korea, Republic of",  // KR
    "Kuwait",  // KW
    "Cayman Islands",  // KY
    "Kazakhstan",  // KZ
    "Lao People's Democratic Republic",  // LA
    "Lebanon",  // LB
    "Saint Lucia",  // LC
    "Liechtenstein",  // LI
    "Sri Lanka",  // LK
    "Liberia",  // LR
    "Lesotho",  // LS
    "Lithuania",  // LT
    "Luxembourg",  // LU
    "Latvia",  // LV
    "Libyan Arab Jamahiriya",  // LY
    "Morocco",  // MA
    "Monaco",  // MC
    "Moldova, Republic of",  // MD
    "Madagascar",  // MG
    "Marshall Islands",  // MH
    "Macedonia",  // MK
    "Mali",  // ML
    "Myanmar",  // MM
    "Mongolia",  // MN
    "Macau",  // MO
    "Northern Mariana Islands",  // MP
    "Martinique",  // MQ
    "Mauritania",  // MR
    "Montserrat",  // MS
    "Malta",  // MT
    "Mauritius",  // MU
    "Maldives",  // MV
    "Malawi",  // MW
    "Mexico",  // MX
    "Malaysia",  // MY
    "Mozambique",  // MZ
    "Namibia",  // NA
    "New Caledonia",  // NC
    "Niger",  // NE
    "Norfolk Island",  // NF
    "Nigeria",  // NG
    "Nicaragua",  // NI
    "Netherlands",  // NL
    "Norway",  // NO
    "Nepal",  // NP
    "Nauru",  // NR
    "Niue",  // NU
    "New Zealand",  // NZ
    "Oman",  // OM
    "Panama",  // PA
    "Peru",  // PE
    "French Polynesia",  // PF
    "Papua New Guinea",  // PG
    "Philippines",  // PH
    "Pakistan",  // PK
    "Poland",  // PL
    "Saint Pierre and Miquelon",  // PM
    "Pitcairn Islands",  // PN
    "Puerto Rico",  // PR
    "Palestinian Territory",  // PS
    "Portugal",  // PT
    "Palau",  // PW
    "Paraguay",  // PY
    "Qatar",  // QA
    "Reunion",  // RE
    "Romania",  // RO
    "Russian Federation",  // RU
    "Rwanda",  // RW
    "Saudi Arabia",  // SA
    "Solomon Islands",  // SB
    "Seychelles",  // SC
    "Sudan",  // SD
    "Sweden",  // SE
    "Singapore",  // SG
    "Saint Helena",  // SH
    "Slovenia",  // SI
    "Svalbard and Jan Mayen",  // SJ
    "Slovakia",  // SK
    "Sierra Leone",  // SL
    "San Marino",  // SM
    "Senegal",  // SN
    "Somalia",  // SO
    "Suriname",  // SR
    "Sao Tome and Principe",  // ST
    "El Salvador",  // SV
    "Syrian Arab Republic",  // SY
    "Swaziland",  // SZ
    "Turks and Caicos Islands",  // TC
    "Chad",  // TD
    "French Southern Territories",  // TF
    "Togo",  // TG
    "Thailand",  // TH
    "Tajikistan",  // TJ
    "Tokelau",  // TK
    "Turkmenistan",  // TM
    "Tunisia",  // TN
    "Tonga",  // TO
    "Timor-Leste",  // TL
    "Turkey",  // TR
    "Trinidad and Tobago",  // TT
    "Tuvalu",  // TV
    "Taiwan",  // TW
    "Tanzania, United Republic of",  // TZ
    "Ukraine",  // UA
    "Uganda",  // UG
    "United States Minor Outlying Islands",  // UM
    "United States",  // US
    "Uruguay",  // UY
    "Uzbekistan",  // UZ
    "Holy See (Vatican City State)",  // VA
    "Saint Vincent and the Grenadines",  // VC
    "Venezuela",  // VE
    "Virgin Islands, British",  // VG
    "Virgin Islands, U.S.",  // VI
    "Vietnam",  // VN
    "Vanuatu",  // VU
    "Wallis and Futuna",  // WF
    "Samoa",  // WS
    "Yemen",  // YE
    "Mayotte",  // YT
    "Serbia",  // RS
    "South Africa",  // ZA
    "Zambia",  // ZM
    "Montenegro",  // ME
    "Zimbabwe",  // ZW
    "Anonymous Proxy",  // A1
    "Satellite Provider",  // A2
    "Other",  // O1
    "Aland Islands",  // AX
    "Guernsey",  // GG
    "Isle of Man",  // IM
    "Jersey",  // JE
    "Saint Barthelemy",  // BL
    "Saint Martin",  // MF
    "Bonaire, Saint Eustatius and Saba",  // BQ
};

// The continent code of each country code ("--" for none).
const char* const kGeoCountryContinents[kGeoCountryCount] = {
    "--", "AS", "EU", "EU", "AS", "AS", "NA", "NA", "EU", "AS", "NA", "AF", "AN", "SA", "OC", "EU",
    "OC", "NA", "AS", "EU", "NA", "AS", "EU", "AF", "EU", "AS", "AF", "AF", "NA", "AS", "SA", "SA",
    "NA", "AS", "AN", "AF", "EU", "NA", "NA", "AS", "AF", "AF", "AF", "EU", "AF", "OC", "SA", "AF",
    "AS", "SA", "NA", "NA", "AF", "AS", "AS", "EU", "EU", "AF", "EU", "NA", "NA", "AF", "SA", "EU",
    "AF", "AF", "AF", "EU", "AF", "EU", "OC", "SA", "OC", "EU", "EU", "NA", "AF", "EU", "NA", "AS",
    "SA", "AF", "EU", "NA", "AF", "AF", "NA", "AF", "EU", "AN", "NA", "OC", "AF", "SA", "AS", "AN",
    "NA", "EU", "NA", "EU", "AS", "EU", "AS", "AS", "AS", "AS", "AS", "EU", "EU", "NA", "AS", "AS",
    "AF", "AS", "AS", "OC", "AF", "NA", "AS", "AS", "AS", "NA", "AS", "AS", "AS", "NA", "EU", "AS",
    "AF", "AF", "EU", "EU", "EU", "AF", "AF", "EU", "EU", "AF", "OC", "EU", "AF", "AS", "AS", "AS",
    "OC", "NA", "AF", "NA", "EU", "AF", "AS", "AF", "NA", "AS", "AF", "AF", "OC", "AF", "OC", "AF",
    "NA", "EU", "EU", "AS", "OC", "OC", "OC", "AS", "NA", "SA", "OC", "OC", "AS", "AS", "EU", "NA",
    "OC", "NA", "AS", "EU", "OC", "SA", "AS", "AF", "EU", "EU", "AF", "AS", "OC", "AF", "AF", "EU",
    "AS", "AF", "EU", "EU", "EU", "AF", "EU", "AF", "AF", "SA", "AF", "NA", "AS", "AF", "NA", "AF",
    "AN", "AF", "AS", "AS", "OC", "AS", "AF", "OC", "AS", "EU", "NA", "OC", "AS", "AF", "EU", "AF",
    "OC", "NA", "SA", "AS", "EU", "NA", "SA", "NA", "NA", "AS", "OC", "OC", "OC", "AS", "AF", "EU",
    "AF", "AF", "EU", "AF", "--", "--", "--", "EU", "EU", "EU", "EU", "NA", "NA", "NA",
};

const char* const kGeoContinentCodes[kGeoContinentCount] = {"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
const char* const kGeoContinentNames[kGeoContinentCount] = {"Africa",        "Antarctica", "Asia",         "Europe",
                                                              "North America", "Oceania",    "South America"};
