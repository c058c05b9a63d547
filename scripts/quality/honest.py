"""Honest traffic made up from word lists with fixed seeds: names, addresses, prices, searches,
messages that talk about SQL, shells and markup, and texts full of quotes, semicolons, dashes,
hashes and angle brackets. Each generator takes a random.Random and returns one text."""
import random

FIRST = ["Ada", "Jane", "Mohammed", "Li", "Sofia", "Lukas", "Chloé", "Mateo", "Aiko", "Olga", "Kwame", "Priya",
         "Seán", "Zoë", "Björn", "Ngozi", "Hiroshi", "María José", "Jean-Luc", "D'Arcy", "Anne-Marie", "Łukasz",
         "Şebnem", "Nguyễn", "Oluwaseun", "Freya", "Tomás", "Yusuf", "Ingrid", "Rafael"]
LAST = ["Lovelace", "O'Brien", "Smith", "Müller", "García", "Nakamura", "Kowalski", "Dubois", "van der Berg",
        "O'Connor", "Rossi", "Ivanova", "Mensah", "Patel", "Ó Súilleabháin", "D'Angelo", "Fitz-Simmons",
        "Johansson", "Okafor", "Tanaka", "Lefèvre", "Nowak", "Öztürk", "MacDonald", "de la Cruz", "Al-Farsi"]
STREETS = ["Main Street", "Rue de l'Église", "Baker St.", "Hauptstraße", "Calle Mayor", "Via Roma",
           "Elm Avenue", "Kings Road", "Ul. Długa", "Rua Augusta", "Oak Lane", "Market Sq.", "O'Connell Street"]
CITIES = [("Dublin", "D02 X285", "IE"), ("Berlin", "10115", "DE"), ("Paris", "75004", "FR"),
          ("Madrid", "28013", "ES"), ("Rome", "00184", "IT"), ("Kraków", "31-042", "PL"),
          ("Lisbon", "1100-053", "PT"), ("London", "SW1A 1AA", "GB"), ("Springfield", "62704", "US"),
          ("Toronto", "M5V 2T6", "CA"), ("Tokyo", "100-0005", "JP"), ("Amsterdam", "1012 JS", "NL")]
PRODUCTS = ["running shoes", "USB-C cable (2 m)", "coffee grinder", "winter jacket", "4K monitor 27\"",
            "hiking backpack 40L", "noise-cancelling headphones", "cast-iron pan", "desk lamp", "yoga mat",
            "phone case", "e-book reader", "espresso cups (set of 4)", "garden hose 25 ft", "wool socks",
            "mechanical keyboard", "children's bike 16\"", "tea kettle", "HDMI adapter", "board game"]
TOPICS = ["delivery", "refund", "invoice", "password", "account", "order", "subscription", "warranty",
          "size chart", "store hours", "gift card", "newsletter", "shipping costs", "return label"]
DOMAINS = ["example.org", "example.com", "mail.example", "post.example.net"]

SEARCH_TEMPLATES = [
    "{product}", "cheap {product}", "{product} review", "best {product} 2024", "{product} under ${price}",
    "{product} vs {product2}", "how to clean {product}", "{product} size {size}", "{topic} status",
    "where is my {topic}", "change {topic}", "{product} near {city}", "{product} in stock?",
    "is the {product} waterproof?", "{product} -used", "\"{product}\"", "{product} & {product2}",
    "{product} 50% off", "gift ideas for {relation}", "{city} to {city2} train", "{topic} #{num}",
    "{product} (black)", "{product}: {size}", "{product} for {relation}'s birthday",
]
RELATIONS = ["mom", "dad", "kids", "a friend", "my wife", "my husband", "grandma", "colleagues"]

SQL_LIKE_TEMPLATES = [
    "Please select the {product} from the drop-down menu and update your {topic}.",
    "I want to delete my {topic} and drop the newsletter, where do I do that?",
    "The union of both teams will meet at {city} station; bring your order number.",
    "Select one or two items, or all of them, and insert a note where needed.",
    "Update: the {product} arrived; however, the {topic} still shows \"pending\".",
    "Choose between 1 and {num} copies or leave blank.",
    "{first} O'{last2} ordered {num} items and 1 or 2 were missing.",
    "It's {num} o'clock and the order from {city} is not here; please update me.",
    "Select * from our spring collection -- everything must go!",
    "Join us where the union square market is, from 9 to 5; drop by anytime.",
    "My name is {first} {last}; my order is #{num} and it has 2 or 3 boxes.",
    "Drop table tennis lessons from my plan and add yoga instead.",
    "Insert coin, select drink, and wait -- the machine at {city} is slow.",
    "The exec summary (page {num}) is where the sales figures are; see table 2.",
    "Is it true that 1 = 1 in every case? My teacher says so; my sister disagrees.",
    "Order by price, then by rating, or sort by newest first.",
    "I'd like to update my e-mail from {email} to a new one, or delete the old.",
    "Sleep well: our mattresses come with a {num}-night trial -- no questions asked.",
    "Group by color; having fewer than {num} items per group is fine.",
    "From {city}, where the union began in 1900, we shipped {num} parcels.",
    "Use 'and' or 'or' in the search box: shoes and socks, hats or gloves.",
    "The value must be between {num} and {num2}; values like 1e3 are not allowed.",
    "Is null a valid answer? If not, select 'none' or leave it empty.",
    "WHERE do I find the invoice for order {num}? It's not in my account; help!",
    "Case when the parcel is late: contact us, or wait 2-3 days, then ask again.",
    "Like I said: \"select all\" doesn't work; only the first page is selected.",
    "Can I union two coupons? e.g. SPRING10 and SAVE5 -- it says 'invalid'.",
    "Benchmark results: the new {product} is 2x faster; sleep mode uses 0.5 W.",
    "Values (1, 2, 3) are the sizes we have; 4 is sold out.",
    "Having trouble? Execute these steps: restart, wait 10 s, and log in again.",
]

ADVERSARIAL_TEMPLATES = [
    "I <3 the new {product}!!! 5/5 -- would buy again :-)",
    "Price: {price} EUR; shipping: 4.99 EUR; total > {price} EUR -- is that right?",
    "a -> b -> c; if x < y && y > z then x < z, right?",
    "C# and F# developers wanted; #hiring #remote (no agencies).",
    "She said \"it's fine\"; he said 'it isn't' -- who's right?",
    "Use <b>bold</b> and <i>italic</i> in your review; links are removed.",
    "My cat's name is `Mr. Whiskers`; he likes $5 toys & boxes.",
    "Run `ls -la` in the terminal to see hidden files -- don't type rm -rf / !",
    "Temperature: -5 °C to +3 °C; wind: 20-30 km/h; rain: 50%.",
    "Order #{num}; item #3 of 4; row #12 -- please check.",
    "1st floor; 2nd door on the left; ring twice; code #1234*",
    "Email me at {email} or call +44 (0)20 7946 0{num3}; thanks!",
    "The path is C:\\Users\\{first}\\Documents\\report.docx on my laptop.",
    "Config line: timeout = 30; retries = 3; # default values",
    "Markdown: **bold**, _italic_, `code`, > quote, - list, # heading",
    "Emoticons: ;-) :-P <:-| >_< ^_^ o_O :'(",
    "Math: 3 < 4 > 2; 2^10 = 1024; 10 % 3 = 1; 7 / 2 = 3.5",
    "Script of the play, act 1; scene 2: Enter {first}, with a letter.",
    "The word 'select' in French is 'sélectionner'; 'drop' is 'laisser tomber'.",
    "Tag your post with <question> or <answer>, not both.",
    "If price >= 100 and qty <= 2, then free shipping; otherwise 4.99.",
    "Password hints like 'p@ss;word--123' are not allowed; pick another.",
    "We're open Mon-Fri 9:00-17:00; Sat 10:00-14:00; Sun closed.",
    "\"Hello,\" she wrote; \"see you at 8 -- don't be late!\"",
    "See section 4.2; also chapter 7 -- especially the part on 'echo' and 'cat'.",
    "Cooking time: 20-25 min at 180 °C; let rest 5 min; serves 4 (or 2 hungry people).",
    "Her handle is @{first_lower}_{num}; mine is #{first_lower}.",
    "The files are named report_{num}.csv, report_{num2}.csv, ... report_final(2).csv",
    "Q: Is 'a && b || c' the same as '(a && b) || c'? A: yes, in most languages.",
    "He wrote <sarcasm>great service</sarcasm> in his review; we took it seriously.",
    "I paid ${price} for the {product}; that's {num}% more than last year; not cool.",
    "Wanted: used {product} -- good condition; pick-up in {city}; cash only.",
    "Your ticket ID is {num}-{num2}; reply with 'yes' or 'no' (without quotes).",
    "Cheers from {city} ;) -- {first}",
    "The sign said: NO ENTRY -- STAFF ONLY; we went in anyway (sorry!).",
    "Don't forget: semicolons; dashes -- and hashes # are fine in reviews.",
    "His code was: if (a < b) {{ swap(a, b); }} // works",
    "Recipe: 2 cups flour; 1/2 tsp salt; 3 eggs -- mix & bake at 350 °F.",
    "Lyrics: 'Cause I'm a <3 breaker -- la la la; na na na.",
    "To unsubscribe, reply STOP; for help, reply HELP; msg & data rates may apply.",
]

MARKDOWN_TEMPLATES = [
    "# Review of the {product}\n\nI bought it in **{month}** and used it for {num} weeks.\n\n"
    "- Pros: light, cheap, *works*\n- Cons: the strap broke after {num2} days\n\n> Would buy again? Maybe.\n",
    "## Steps to reproduce\n\n1. Open the {topic} page\n2. Click *Save*\n3. See the error `E{num}`\n\n"
    "Expected: saved. Actual: \"something went wrong\".\n",
    "Hi team,\n\nthe {product} (order #{num}) arrived **damaged** -- see photos.\n\nThanks,\n{first}\n",
    "### Meeting notes ({month} {num2})\n\n* budget: ${price}\n* next steps: call {first}; send the quote\n"
    "* open question: do we need the {product}?\n",
]

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]
SIZES = ["S", "M", "L", "XL", "10", "42", "12.5", "US 9", "EU 38"]


def _fill(rng, template):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    values = {
        "product": rng.choice(PRODUCTS), "product2": rng.choice(PRODUCTS), "topic": rng.choice(TOPICS),
        "city": rng.choice(CITIES)[0], "city2": rng.choice(CITIES)[0], "num": str(rng.randint(2, 99999)),
        "num2": str(rng.randint(2, 999)), "num3": str(rng.randint(100, 999)),
        "price": "%d.%02d" % (rng.randint(1, 999), rng.randint(0, 99)), "size": rng.choice(SIZES),
        "relation": rng.choice(RELATIONS), "first": first, "last": last, "last2": rng.choice(["Brien", "Neil", "Hara"]),
        "first_lower": first.lower().replace(" ", ""), "month": rng.choice(MONTHS),
        "email": "%s.%s@%s" % (first.lower().split()[0], last.lower().replace("'", "").replace(" ", ""),
                               rng.choice(DOMAINS)),
    }
    return template.format(**values)


def search_query(rng):
    return _fill(rng, rng.choice(SEARCH_TEMPLATES))


def sql_like(rng):
    return _fill(rng, rng.choice(SQL_LIKE_TEMPLATES))


def adversarial(rng):
    return _fill(rng, rng.choice(ADVERSARIAL_TEMPLATES))


def markdown(rng):
    return _fill(rng, rng.choice(MARKDOWN_TEMPLATES))


def person(rng):
    first, last = rng.choice(FIRST), rng.choice(LAST)
    city, postcode, country = rng.choice(CITIES)
    email = "%s.%s@%s" % (first.lower().split()[0].replace("'", ""), last.lower().replace("'", "").replace(" ", ""),
                          rng.choice(DOMAINS))
    return {
        "first_name": first, "last_name": last, "email": email,
        "phone": "+%d %d %d" % (rng.randint(1, 99), rng.randint(100, 999), rng.randint(100000, 9999999)),
        "street": "%d %s" % (rng.randint(1, 250), rng.choice(STREETS)), "city": city, "postcode": postcode,
        "country": country,
    }


def price(rng):
    return "%d.%02d" % (rng.randint(1, 2000), rng.randint(0, 99))


def csv_file(rng, rows=8):
    out = ["id,name,price,quantity,note"]
    for i in range(rows):
        out.append('%d,"%s",%s,%d,"%s"' % (i + 1, rng.choice(PRODUCTS).replace('"', '""'), price(rng),
                                           rng.randint(1, 9), rng.choice(["", "gift; wrap it", "--", "#1 seller"])))
    return "\n".join(out) + "\n"
