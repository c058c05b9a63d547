// Reads a JSON list of script texts on stdin; prints a JSON list telling for each whether acorn
// parses it as a whole program (classic script, or module when the script form fails).
const acorn = require(process.env.QUARN_ACORN_JS);
const fs = require('fs');
const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
const opts = {ecmaVersion: 'latest', allowReturnOutsideFunction: true, allowHashBang: true};
const ok = (src, sourceType) => {
  try {
    acorn.parse(src, Object.assign({sourceType}, opts));
    return true;
  } catch (e) {
    return false;
  }
};
process.stdout.write(JSON.stringify(texts.map((t) => ok(t, 'script') || ok(t, 'module'))));
