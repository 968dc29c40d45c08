// The ES module of machprint: the same API as the CommonJS module (index.cjs),
// whose named exports Node reads from its module.exports.
export * from './index.cjs';
export { default } from './index.cjs';
