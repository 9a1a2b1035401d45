// Checks real answers against the OpenAPI 2.0 documents that the servers published: each
// document must be valid, and each answer must match the schema its document declares for
// the operation and status (or "default"), in a content type the operation produces.
// Input: a JSON file {"documents": {name: document}, "answers": [{"document", "path",
// "method", "status", "contentType", "body"}]}. Exit 0 when all match, 1 with the reasons,
// 77 when the validators are not installed.
const fs = require('fs');
let SwaggerParser, Ajv;
try {
  SwaggerParser = require('@apidevtools/swagger-parser');
  Ajv = require('ajv-draft-04');
} catch (e) {
  console.error('swagger-parser or ajv-draft-04 not installed: run scripts/setup');
  process.exit(77);
}

// Swagger 2.0 has no null type; tools read "x-nullable" for it.
function toJsonSchema(schema) {
  if (Array.isArray(schema)) return schema.map(toJsonSchema);
  if (!schema || typeof schema !== 'object') return schema;
  const out = {};
  for (const [key, value] of Object.entries(schema)) {
    if (key.startsWith('x-') || key === 'example' || key === 'discriminator') continue;
    out[key] = key === 'properties' ? Object.fromEntries(Object.entries(value).map(([k, v]) => [k, toJsonSchema(v)]))
                                    : toJsonSchema(value);
  }
  return schema['x-nullable'] === true ? {anyOf: [{type: 'null'}, out]} : out;
}

async function main() {
  const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const ajv = new Ajv({allErrors: true, strict: false});
  // The formats of Swagger 2.0: a claimed RFC 3339 date-time must be one; numbers' formats say
  // nothing a value could break here.
  ajv.addFormat('date-time', /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i);
  ajv.addFormat('date', /^\d{4}-\d{2}-\d{2}$/);
  for (const format of ['int32', 'int64', 'float', 'double', 'byte', 'binary', 'password']) ajv.addFormat(format, true);
  const problems = [];
  const documents = {};
  for (const [name, document] of Object.entries(input.documents)) {
    try {
      await SwaggerParser.validate(structuredClone(document));
      documents[name] = await SwaggerParser.dereference(structuredClone(document));
    } catch (e) {
      problems.push(`${name}: invalid document: ${e.message}`);
    }
  }
  for (const a of input.answers) {
    const what = `${a.document} ${a.method} ${a.path} ${a.status}`;
    const document = documents[a.document];
    if (!document) continue;
    const operation = (document.paths[a.path] || {})[a.method.toLowerCase()];
    if (!operation) {
      problems.push(`${what}: no such operation in the document`);
      continue;
    }
    const response = operation.responses[String(a.status)] || operation.responses.default;
    if (!response) {
      problems.push(`${what}: status not declared`);
      continue;
    }
    if (!response.schema) {
      if (a.body !== '') problems.push(`${what}: a body where none is declared: ${a.body}`);
      continue;
    }
    const type = (a.contentType || '').split(';')[0].trim().toLowerCase();
    const produces = operation.produces || document.produces || [];
    if (!produces.includes(type)) {
      problems.push(`${what}: content type "${a.contentType}" is not among ${JSON.stringify(produces)}`);
      continue;
    }
    let body;
    try {
      body = type === 'application/json' ? JSON.parse(a.body) : a.body;
    } catch (e) {
      problems.push(`${what}: body is no JSON: ${a.body}`);
      continue;
    }
    const validate = ajv.compile(toJsonSchema(response.schema));
    if (!validate(body)) problems.push(`${what}: ${ajv.errorsText(validate.errors)}\n  body: ${a.body}`);
  }
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
  console.log(`${input.answers.length} answers match their documents`);
}

main().catch((e) => {
  console.error(e.stack || e.message);
  process.exit(1);
});
