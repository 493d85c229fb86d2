// Validates CycloneDX JSON files against the schema of the spec version each
// names, with the CycloneDX library's own validator: status 1 and the errors
// for the first that fails.
'use strict'
const fs = require('fs')
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library')

async function main () {
  for (const file of process.argv.slice(2)) {
    const text = fs.readFileSync(file, 'utf8')
    const version = JSON.parse(text).specVersion
    if (!Spec.SpecVersionDict[version]) {
      console.error(`${file}: no schema for specVersion ${version}`)
      return 1
    }
    const errors = await new Validation.JsonStrictValidator(version).validate(text)
    if (errors !== null) {
      console.error(`${file}: invalid CycloneDX ${version}: ${JSON.stringify(errors, null, 2)}`)
      return 1
    }
    console.log(`${file}: valid CycloneDX ${version}`)
  }
  return 0
}
main().then(status => { process.exitCode = status }, error => { console.error(error); process.exitCode = 1 })
