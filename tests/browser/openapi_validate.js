// Validates an OpenAPI 2.0 document file with swagger-parser; exit 0 when valid, 1 with the
// reasons otherwise, 77 when the validator is not installed.
let SwaggerParser;
try {
  SwaggerParser = require('@apidevtools/swagger-parser');
} catch (e) {
  console.error('swagger-parser not installed: run scripts/setup');
  process.exit(77);
}
SwaggerParser.validate(process.argv[2])
  .then((api) => {
    console.log(`valid: ${api.info.title} ${api.info.version}`);
    process.exit(0);
  })
  .catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
