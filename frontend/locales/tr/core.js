// Filled when this language is translated; until then the Russian texts show.
export default {};
